/*
 * Builds file identities from stat and compares them field by field, with time helpers because
 * timespec has no comparison operators of its own.
 */
#include "official_app/file_identity.hpp"

#include <sys/stat.h>
#include <time.h>

namespace tessaly::official_app {
namespace {

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

bool FileIdentity::operator==(const FileIdentity& o) const {
  return path == o.path && device == o.device && inode == o.inode && size == o.size && same_time(mtime, o.mtime) &&
         same_time(ctime, o.ctime);
}

bool FileIdentity::settled_before(const timespec& moment) const {
  // For a moment of 100 s the limit is 98 s with the same nanoseconds. A time exactly at the limit
  // does not count as settled, and both times must pass, since a change of metadata moves only
  // ctime.
  const timespec limit{moment.tv_sec - kFileTimeGranularitySeconds, moment.tv_nsec};
  return earlier(mtime, limit) && earlier(ctime, limit);
}

timespec file_clock_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{path.string(), st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

}  // namespace tessaly::official_app
