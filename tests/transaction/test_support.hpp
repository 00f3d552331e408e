#pragma once

// Small helpers shared by the transaction tests: a temporary directory and file access.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "transaction/managed_write.hpp"
#include "transaction/read_guard.hpp"

namespace tessaly::transaction::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessaly-tx-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    path_ = made ? std::filesystem::path(made) : std::filesystem::path();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

inline std::optional<std::string> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0xFFFF;
  return static_cast<unsigned>(st.st_mode) & 0777u;
}

// Names in `dir` that look like leftover temporary files.
inline int temp_files_in(const std::filesystem::path& dir) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.size() > 4 && name.front() == '.' && name.ends_with(".tmp")) ++count;
  }
  return count;
}

// What a managed file looks like on disk: absent, or its bytes and permission bits.
struct FileState {
  bool present = false;
  std::string bytes;
  unsigned mode = 0;
  bool operator==(const FileState&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const FileState& s) {
  if (!s.present) return os << "(absent)";
  return os << "mode " << std::oct << s.mode << std::dec << " \"" << s.bytes << "\"";
}

inline FileState state_of(const std::filesystem::path& p) {
  auto bytes = read_bytes(p);
  if (!bytes) return {};
  return {true, *bytes, mode_of(p)};
}

inline void put_file(const std::filesystem::path& p, const std::string& bytes, unsigned mode) {
  write_bytes(p, bytes);
  std::filesystem::permissions(p, static_cast<std::filesystem::perms>(mode));
}

// Every file under `dir` whose name looks like a leftover temporary file (".….tmp"), as paths
// relative to `dir`, sorted.
inline std::vector<std::string> temp_files_under(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() > 4 && name.front() == '.' && name.ends_with(".tmp"))
      found.push_back(it->path().lexically_relative(dir).string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// An atomic write of `content` to `target` in a child process that is killed just before the
// rename, as a crash would end it: its temporary file stays, with the whole content. The
// temporary file's path, or an empty path when the child was not killed there.
inline std::filesystem::path kill_inside_write(const std::filesystem::path& target, const std::string& content,
                                               bool owner_only = false, bool follow_link = false) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string temp;
    files::ScopedFaultHook hook([&](files::FsOp op, const std::filesystem::path& p) {
      if (op == files::FsOp::create_temp) temp = p.string();
      if (op == files::FsOp::rename) {
        (void)!::write(pipe_fds[1], temp.data(), temp.size());
        ::raise(SIGKILL);
      }
      return 0;
    });
    (void)managed_write(target, content, {.owner_only = owner_only, .follow_link = follow_link});
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string temp;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) temp.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) return {};
  return temp;
}

}  // namespace tessaly::transaction::testing
