#pragma once

// File identities: what tells whether the file at a path is still the one seen before, without
// reading it (the CLI's version cache keys its answers by them).

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tessaly::official_app {

// What tells one version of a file from another without reading it: its path, the file a link at
// the path leads to (device and inode), its size and its modification and change times. A rewrite
// in place changes the times, a replacement the inode.
struct FileIdentity {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  bool operator==(const FileIdentity& o) const;
  // Whether both times are earlier than `moment` (a reading of file_clock_now) by more than
  // kFileTimeGranularity. A file system that stores coarse times (whole seconds on ext3, ext4 with
  // small inodes, many NFS and FAT mounts) stamps a rewrite within the same step with the same
  // times, so only an identity older than the read's start by more than a step vouches for what
  // the read saw.
  bool settled_before(const timespec& moment) const;
};

// The coarsest step of file times taken into account.
inline constexpr long kFileTimeGranularitySeconds = 2;

// The clock the kernel stamps files with, at its own (coarse) resolution.
timespec file_clock_now();

// The identity of the file at `path` (links followed); none when it cannot be read.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// One answer worked out from a file, kept while the file keeps its identity and `Key` (what else
// decides the answer) stays the same: a status read every few seconds beside a large file reads
// and parses it only when it changed. Thread-safe.
template <class Key, class Value>
class KeptFileAnswer {
 public:
  // The kept answer for the file at `path` under `key`; else `work()`, a pair of the answer and
  // whether it may be kept, kept when it may and the file was settled before the read began and
  // did not change while it was read. None, and `work` not run, when the file has no identity.
  template <class Work>
  std::optional<Value> get(const std::filesystem::path& path, const Key& key, Work&& work) {
    const timespec started = file_clock_now();
    const std::optional<FileIdentity> identity = file_identity(path);
    if (!identity) return std::nullopt;
    {
      std::lock_guard lock(mutex_);
      if (kept_ && kept_->identity == *identity && kept_->key == key) return kept_->value;
    }
    std::pair<Value, bool> answer = work();
    if (answer.second && identity->settled_before(started) && file_identity(path) == identity) {
      std::lock_guard lock(mutex_);
      kept_ = Kept{*identity, key, answer.first};
    }
    return std::move(answer.first);
  }

 private:
  struct Kept {
    FileIdentity identity;
    Key key;
    Value value;
  };
  std::mutex mutex_;
  std::optional<Kept> kept_;
};

}  // namespace tessaly::official_app
