/*
 * Remembers, per thread, the file content a read-modify-write began from and compares the disk
 * with it, so that a removal can stop when the file has changed. Guards nest through previous_,
 * and the innermost one alone is consulted.
 */
#include "transaction/read_guard.hpp"

#include <unistd.h>

#include <cerrno>

#include "files/atomic_write.hpp"

#include "core/utf8_lossy.hpp"

namespace tessaly::transaction {

namespace fs = std::filesystem;

namespace {
thread_local fsops::ScopedReadVersion* t_read_version = nullptr;
}  // namespace

std::string path_text(const fs::path& path) { return core::utf8_lossy(path.native()); }

namespace fsops {

int remove_file(const fs::path& path, bool follow_link) {
  fs::path file = path;
  if (follow_link) {
    if (int e = files::link_destination(path, file)) return e;
  }
  if (int e = files::check_fault(files::FsOp::remove, file)) return e;
  // Tested on the resolved file, because the guard holds the file's own path and not a link's, and
  // last before unlink to keep the gap short.
  if (changed_since_read(file)) return EAGAIN;
  return ::unlink(file.c_str()) == 0 ? 0 : errno;
}

ScopedReadVersion::ScopedReadVersion(fs::path path, std::optional<std::string> bytes)
    : path_(std::move(path).lexically_normal()), bytes_(std::move(bytes)), previous_(t_read_version) {
  t_read_version = this;
}

// Guards must end in reverse order on the thread that made them, or the pointer would be left on a
// dead one.
ScopedReadVersion::~ScopedReadVersion() { t_read_version = previous_; }

bool changed_since_read(const fs::path& path) { return replaced_other_version(path, path); }

bool replaced_other_version(const fs::path& path, const std::optional<fs::path>& replaced) {
  ScopedReadVersion* version = t_read_version;
  if (version == nullptr || path.lexically_normal() != version->path_) return false;
  std::string now;
  int e = replaced ? files::read_file(*replaced, now) : ENOENT;
  // Absent then and now counts as the same; another read error counts as changed.
  bool same = e == 0 ? version->bytes_ == now : e == ENOENT && !version->bytes_;
  if (!same) version->changed_ = true;
  return !same;
}

}  // namespace fsops
}  // namespace tessaly::transaction
