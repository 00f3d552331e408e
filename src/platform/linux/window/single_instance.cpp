#include "single_instance.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "shell_state.hpp"

namespace tessaly::platform::window_shell {
namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
constexpr char kAnswer[] = "ok\n";

std::string os_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// What this process holds as the primary instance. The lock and the socket live in the user's
// instance folder, outside the program's data; when the folder is removed (a cleaner of /tmp), the
// holder claims them again.
struct Claim {
  std::string dir;
  int lock_fd = -1;
  int listener_fd = -1;
  guint source = 0;
};
std::mutex g_claim_mutex;  // also held while a later start is answered
Claim g_claim;
// Why this process could not hand over to the instance holding the lock. The start claims twice (the
// starter, then the program's module) and waits for the running instance only once.
std::string g_hand_over_failed;

// Whether `dir` still holds this process's lock file and a socket.
bool claim_in_place(const std::string& dir) {
  struct stat held {
  }, named{}, socket_file{};
  return fstat(g_claim.lock_fd, &held) == 0 &&
         fstatat(AT_FDCWD, (dir + "/" + kLockName).c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino &&
         fstatat(AT_FDCWD, (dir + "/" + kSocketName).c_str(), &socket_file, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISSOCK(socket_file.st_mode);
}

void drop_claim() {
  if (g_claim.source) g_source_remove(g_claim.source);
  if (g_claim.listener_fd >= 0) close(g_claim.listener_fd);
  if (g_claim.lock_fd >= 0) close(g_claim.lock_fd);
  g_claim = Claim{};
}

// A socket address through the open directory, so a long runtime path still fits sun_path.
bool socket_address(int dir_fd, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  int n = std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", dir_fd, kSocketName);
  return n > 0 && static_cast<std::size_t>(n) < sizeof address.sun_path;
}

gboolean on_connection(gint listener, GIOCondition, gpointer) {
  std::lock_guard hold(g_claim_mutex);
  for (;;) {
    int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) break;
    ucred peer{};
    socklen_t size = sizeof peer;
    // Only a start by the same user brings the window forward.
    if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == geteuid()) {
      present_window();
      (void)send(client, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    close(client);
  }
  return G_SOURCE_CONTINUE;
}

// Listens for later starts on the main loop. The lock is already held.
bool listen_for_later_starts(int dir_fd, std::string& error) {
  sockaddr_un address{};
  if (!socket_address(dir_fd, address)) {
    error = "socket path too long";
    return false;
  }
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) {
    error = os_error("socket");
    return false;
  }
  unlinkat(dir_fd, kSocketName, 0);  // left by an instance that ended without cleaning up
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 8) != 0) {
    error = os_error("bind instance socket");
    close(listener);
    return false;
  }
  fchmodat(dir_fd, kSocketName, 0600, 0);
  g_claim.listener_fd = listener;
  g_claim.source = g_unix_fd_add(listener, G_IO_IN, on_connection, nullptr);
  return true;
}

// Milliseconds left until `deadline`, at least 0.
int left_until(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Connects `fd` (non-blocking) by `deadline`; answers 0 or the connect error. A Unix socket whose
// listen queue is full answers EAGAIN at once; one that is still pending at the deadline, ETIMEDOUT.
int connect_by(int fd, const sockaddr_un& address, std::chrono::steady_clock::time_point deadline) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int ready = poll(&p, 1, left_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ETIMEDOUT;
    int result = 0;
    socklen_t size = sizeof result;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &size) != 0) return errno;
    return result;
  }
}

// Asks the instance holding the lock to show its window, all within one deadline, so a running
// instance that hangs never holds a later start. It may still be starting, so connecting is
// retried; a full listen queue is retried too, as the instance may be busy with other starts.
bool hand_over(int dir_fd, std::string& error) {
  sockaddr_un address{};
  if (!socket_address(dir_fd, address)) {
    error = "socket path too long";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      error = os_error("socket");
      return false;
    }
    const int connect_error = connect_by(fd, address, deadline);
    if (connect_error == 0) {
      char buffer[8] = {};
      std::size_t got = 0;
      while (got < sizeof kAnswer - 1) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, left_until(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t n = read(fd, buffer + got, sizeof buffer - 1 - got);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      close(fd);
      if (got >= sizeof kAnswer - 1 && std::memcmp(buffer, kAnswer, sizeof kAnswer - 1) == 0) return true;
      error = "the running instance did not answer";
      return false;
    }
    close(fd);
    const bool queue_full = connect_error == EAGAIN || connect_error == ETIMEDOUT;
    const bool retry = queue_full || connect_error == ENOENT || connect_error == ECONNREFUSED;
    if (!retry || left_until(deadline) == 0) {
      if (queue_full) {
        error = "the running instance did not answer";
      } else {
        errno = connect_error;
        error = os_error("connect to the running instance");
      }
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(50, left_until(deadline))));
  }
}

}  // namespace

std::string instance_directory(std::string& error) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string dir =
      runtime && runtime[0] == '/' ? std::string(runtime) + "/tessaly" : "/tmp/tessaly-" + std::to_string(getuid());
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    error = os_error(("create " + dir).c_str());
    return {};
  }
  // Another user's folder, or one others can write to, would let them hold the lock or the socket.
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    error = os_error(("inspect " + dir).c_str());
    return {};
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
    error = dir + " is not a folder of this user's alone (mode 0700)";
    return {};
  }
  return dir;
}

int claim_single_instance(const std::string& dir, std::string& error) {
  std::lock_guard hold(g_claim_mutex);
  // Claimed before: again only when the lock file or the socket is gone from `dir`.
  const bool reclaim = g_claim.lock_fd >= 0;
  if (reclaim) {
    if (g_claim.dir == dir && claim_in_place(dir)) return TESSALY_SHELL_INSTANCE_PRIMARY;
    drop_claim();
  }
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    error = os_error(("create " + dir).c_str());
    return TESSALY_SHELL_INSTANCE_FOLDER_UNUSABLE;
  }
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    error = os_error(("open " + dir).c_str());
    return TESSALY_SHELL_INSTANCE_FOLDER_UNUSABLE;
  }
  // Held for the life of the process (or until claimed again); O_CLOEXEC lets a restart take it again.
  const std::string lock_path = dir + "/" + kLockName;
  int lock_fd = openat(dir_fd, kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) {
    error = errno == ELOOP ? lock_path + " is a link, not a file of its own" : os_error(("open " + lock_path).c_str());
    close(dir_fd);
    return TESSALY_SHELL_INSTANCE_FOLDER_UNUSABLE;
  }
  int result = TESSALY_SHELL_INSTANCE_PRIMARY;
  if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
    g_claim.dir = dir;
    g_claim.lock_fd = lock_fd;
    listen_for_later_starts(dir_fd, error);  // on failure still the one instance, just unreachable
  } else if (errno == EWOULDBLOCK && reclaim) {
    // Another start took the new lock first; this window stays, but later starts go there.
    error = "another instance took the lock while it was gone";
    close(lock_fd);
    result = TESSALY_SHELL_INSTANCE_FAILED;
  } else if (errno == EWOULDBLOCK) {
    close(lock_fd);
    if (!g_hand_over_failed.empty()) {
      error = g_hand_over_failed;
      result = TESSALY_SHELL_INSTANCE_FAILED;
    } else if (hand_over(dir_fd, error)) {
      result = TESSALY_SHELL_INSTANCE_HANDED_OVER;
    } else {
      g_hand_over_failed = error;
      result = TESSALY_SHELL_INSTANCE_FAILED;
    }
  } else {
    error = os_error(("lock " + lock_path).c_str());
    close(lock_fd);
    result = TESSALY_SHELL_INSTANCE_FOLDER_UNUSABLE;
  }
  close(dir_fd);
  return result;
}

}  // namespace tessaly::platform::window_shell
