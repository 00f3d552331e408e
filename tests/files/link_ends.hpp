#pragma once

// What a link at a file may lead to, made inside a test's own folder, and how to tell afterwards
// that nothing changed there.

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/test_files.hpp"

namespace tessaly::files::testing {

// The whole file; none when it cannot be opened.
inline std::optional<std::string> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// What a link at a file may lead to, made inside the test's folder: the device is made as root only.
struct LinkEnd {
  const char* name;
  std::filesystem::path path;
  bool made;
};

inline std::vector<LinkEnd> odd_link_ends(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::vector<LinkEnd> ends;
  fakes::write_file(dir / "regular", "outside\n");
  ends.push_back({"a regular file", dir / "regular", true});
  ends.push_back({"nothing", dir / "absent", true});
  ends.push_back({"a FIFO", dir / "fifo", ::mkfifo((dir / "fifo").c_str(), 0600) == 0});
  // The null device's numbers, on a node of the test's own.
  ends.push_back({"a device", dir / "null",
                  ::geteuid() == 0 && ::mknod((dir / "null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0});
  std::filesystem::create_directory(dir / "folder");
  ends.push_back({"a directory", dir / "folder", true});
  return ends;
}

// The type and content of what `path` names, without following a link.
inline std::string shape_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  if (S_ISLNK(st.st_mode)) return "link to " + std::filesystem::read_symlink(path).string();
  if (S_ISREG(st.st_mode)) return "file " + read_bytes(path).value_or("?");
  return "mode " + std::to_string(st.st_mode & S_IFMT) + " rdev " + std::to_string(st.st_rdev);
}

}  // namespace tessaly::files::testing
