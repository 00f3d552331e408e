#pragma once

// File identities: what tells whether the file at a path is still the one seen before, without
// reading it (the CLI's version cache keys its answers by them).

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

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

}  // namespace tessaly::official_app
