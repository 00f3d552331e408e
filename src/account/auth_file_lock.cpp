#include "account/auth_file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "transaction/read_guard.hpp"

namespace tessaly::account {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Opens (creating) one lock file and takes its exclusive lock, polling it every 10 ms until the
// deadline; 0 and the descriptor, or an errno value (EWOULDBLOCK once the deadline has passed).
int lock_file(const fs::path& path, unsigned mode, Clock::time_point deadline, int& fd_out) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return errno;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_out = fd;
      return 0;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK || Clock::now() >= deadline) {
      ::close(fd);
      return e;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

core::Result<AuthFileLock> AuthFileLock::acquire(const fs::path& auth_path, std::chrono::milliseconds patience) {
  const fs::path dir = auth_path.parent_path().empty() ? fs::path(".") : auth_path.parent_path();
  // The CLI's order: auth.lock, then auth.json.lock. Both waits share one deadline, so that another
  // process holding auth.lock (a CLI stopped while it writes) cannot hold this one up without end.
  const auto deadline = Clock::now() + patience;
  auto failed = [](int e) {
    if (e == EWOULDBLOCK) return core::err("Codex 登录文件正被其他程序使用，请稍后再试");
    return core::err("无法锁定 Codex 登录文件: " + files::os_error_text(e));
  };
  int outer = -1;
  if (int e = lock_file(dir / "auth.lock", 0666, deadline, outer)) return failed(e);
  int inner = -1;
  if (int e = lock_file(dir / "auth.json.lock", 0600, deadline, inner)) {
    ::close(outer);
    return failed(e);
  }
  return AuthFileLock(outer, inner);
}

AuthFileLock::AuthFileLock(AuthFileLock&& other) noexcept : outer_(other.outer_), inner_(other.inner_) {
  other.outer_ = other.inner_ = -1;
}

AuthFileLock::~AuthFileLock() {
  // Released in the reverse order, as the CLI does.
  if (inner_ >= 0) ::close(inner_);
  if (outer_ >= 0) ::close(outer_);
}

}  // namespace tessaly::account
