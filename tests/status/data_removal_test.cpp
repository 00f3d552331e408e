#include "status/data_removal.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"
#include "fakes/test_files.hpp"

namespace tessaly::status {
namespace {

namespace fs = std::filesystem;
using fakes::read_file;
using fakes::write_file;

// A chain of `depth` folders named "d" below `top`, made one level at a time (its paths are far
// longer than PATH_MAX), with a file at every 500th level. Returns false when it cannot be made.
bool make_deep_tree(const fs::path& top, int depth) {
  fs::create_directories(top);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; fd >= 0 && level < depth; ++level) {
    if (level % 500 == 0) {
      int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (file < 0) break;
      ::close(file);
    }
    if (::mkdirat(fd, "d", 0700) != 0) break;
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(DataRemoval, RemovesADeepTreeAndLinksAsThemselves) {
  fakes::TempDir dir("data-removal");
  const fs::path root = dir / "Tessaly";
  write_file(dir / "outside" / "keep.txt", "mine");
  write_file(root / "runtime" / "config.json", "{}");
  fs::create_directory_symlink(dir / "outside", root / "runtime" / "linked-folder");
  fs::create_symlink(dir / "outside" / "keep.txt", root / "linked-file");
  ASSERT_TRUE(make_deep_tree(root / "themes", 3000));
  // Many folders side by side beyond the levels that stay open.
  ASSERT_TRUE(make_deep_tree(root / "wide", static_cast<int>(kOpenLevels) + 3));
  for (int i = 0; i < 50; ++i) write_file(root / "wide" / ("w" + std::to_string(i)) / "x", "x");

  RemovalFailure removed = remove_data_tree(root);
  EXPECT_EQ(removed.error, 0) << std::strerror(removed.error);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
  EXPECT_EQ(read_file(dir / "outside" / "keep.txt"), "mine");

  EXPECT_EQ(remove_data_tree(root).error, 0) << "nothing there is nothing to do";
  fs::create_symlink(dir / "gone", root);
  EXPECT_EQ(remove_data_tree(root).error, 0) << "a dangling link goes as itself";
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
  EXPECT_EQ(read_file(dir / "outside" / "keep.txt"), "mine");
}

// The data root moved to another folder and linked back: the folder the link names holds the
// data and is emptied; a link inside it is removed as itself.
TEST(DataRemoval, LinkedRootEmptiesTheFolderItNames) {
  fakes::TempDir dir("data-removal");
  const fs::path root = dir / "Tessaly";
  const fs::path moved = dir / "disk" / "Tessaly-data";
  write_file(dir / "outside" / "keep.txt", "mine");
  write_file(moved / "runtime" / "router-key.secret", "sk-linked");
  write_file(moved / "runtime" / "snapshots" / "tx" / "router-secret.bak", "sk-linked");
  fs::create_directory_symlink(dir / "outside", moved / "runtime" / "linked-folder");
  // Reached through a link of its own as well: resolved to the end.
  fs::create_directory_symlink(moved, dir / "hop");
  fs::create_directory_symlink(dir / "hop", root);

  RemovalFailure removed = remove_data_tree(root);
  EXPECT_EQ(removed.error, 0) << std::strerror(removed.error);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
  ASSERT_TRUE(fs::is_directory(moved));
  EXPECT_TRUE(fs::is_empty(moved));
  EXPECT_EQ(read_file(dir / "outside" / "keep.txt"), "mine");
}

// A bind mount inside the data root, in a mount namespace of a child process of its own: the
// deletion is refused before anything is removed, and nothing behind the mount is touched.
TEST(DataRemoval, RefusesAMountInsideTheRootBeforeRemovingAnything) {
  fakes::TempDir dir("data-removal-mount");
  const fs::path root = dir / "Tessaly";
  const fs::path mount_point = root / "runtime" / "themes" / "mounted";
  write_file(root / "runtime" / "config.json", "{}");
  write_file(root / "a-first" / "file", "x");
  write_file(dir / "behind" / "precious.txt", "keep me");
  fs::create_directories(mount_point);

  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    int outcome = 0;
    std::string at;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((dir / "behind").c_str(), mount_point.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      outcome = -1;
    } else {
      RemovalFailure failure = remove_data_tree(root);
      outcome = failure.error;
      at = failure.foreign_mount;
    }
    std::string message = std::to_string(outcome) + " " + at;
    (void)!::write(report[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string message;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
    message.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (message.starts_with("-1")) GTEST_SKIP() << "no mount namespace here (unshare or mount refused)";

  EXPECT_EQ(message, std::to_string(EXDEV) + " runtime/themes/mounted");
  EXPECT_EQ(read_file(dir / "behind" / "precious.txt"), "keep me");
  EXPECT_TRUE(fs::exists(root / "a-first" / "file"));
  EXPECT_TRUE(fs::exists(root / "runtime" / "config.json"));
}

}  // namespace
}  // namespace tessaly::status
