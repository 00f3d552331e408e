/*
 * Builds a set of staging folders beside a program folder, calls remove_stale_staging once and
 * checks what is left. A staging name is built from the program folder's name and an id of 32
 * lowercase hex digits. Each folder differs from a plain leftover in its content, its lock, its
 * file type or its name, so each expectation tests one condition for removal.
 */
#include "updater/package_install.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fakes/test_files.hpp"

namespace tessaly::updater {
namespace {

namespace fs = std::filesystem;

// What installations ended by a kill leave beside the program folder, and what only looks like it.
TEST(StaleStaging, GoesWithTheProgramsFilesAndNothingElse) {
  const fs::path root = fs::path(::testing::TempDir()) / ("staging-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "prog");
  const std::string hex = "0123456789abcdef0123456789abcdef";
  auto staging = [&](const std::string& id) { return root / (".prog.update-" + id); };
  auto fill = [](const fs::path& dir) {
    fs::create_directories(dir);
    for (const char* name : {"tessaly", "tessaly-app.so", "tessaly-window.so"}) fakes::write_file(dir / name, name);
  };
  for (const char* name : {"tessaly", "tessaly-app.so", "tessaly-window.so"})
    fakes::write_file(root / "prog" / name, "live");

  fill(staging(hex));                  // a whole version: goes
  // Changing the first digit gives a new id that still has 32 digits.
  fill(staging("1" + hex.substr(1)));  // partly written: goes
  fs::remove(staging("1" + hex.substr(1)) / "tessaly-window.so");
  fill(staging("2" + hex.substr(1)));  // with a file of someone else's: that stays
  fakes::write_file(staging("2" + hex.substr(1)) / "notes.txt", "mine");
  fill(staging("3" + hex.substr(1)));  // held by a running installation: stays
  fill(root / "elsewhere");
  fs::create_symlink(root / "elsewhere", staging("4" + hex.substr(1)));  // a link: never followed
  // Each name breaks the pattern in one way: 31 digits, capital letters, another program's name,
  // no leading dot.
  const fs::path look_alikes[] = {staging("5" + hex.substr(1, 30)), staging("6ABCDEF" + hex.substr(7)),
                                  root / (".other.update-" + hex), root / ("prog.update-" + hex)};
  for (const fs::path& dir : look_alikes) fill(dir);
  // flock belongs to the open file description, so this lock conflicts with one tried through
  // another open, even in the same process.
  int held = ::open(staging("3" + hex.substr(1)).c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  // The lock must still be held here; closing the descriptor afterwards releases it.
  remove_stale_staging(root / "prog");
  ::close(held);

  EXPECT_FALSE(fs::exists(staging(hex)));
  EXPECT_FALSE(fs::exists(staging("1" + hex.substr(1))));
  ASSERT_TRUE(fs::exists(staging("2" + hex.substr(1))));
  EXPECT_EQ(fakes::read_file(staging("2" + hex.substr(1)) / "notes.txt"), "mine");
  // The program's own files go even from the folder that has to stay for the foreign one.
  EXPECT_FALSE(fs::exists(staging("2" + hex.substr(1)) / "tessaly"));
  EXPECT_TRUE(fs::exists(staging("3" + hex.substr(1)) / "tessaly"));
  EXPECT_TRUE(fs::is_symlink(staging("4" + hex.substr(1))));
  // Removing through the link would have emptied this folder.
  EXPECT_TRUE(fs::exists(root / "elsewhere" / "tessaly"));
  for (const fs::path& dir : look_alikes) EXPECT_TRUE(fs::exists(dir / "tessaly")) << dir;
  EXPECT_EQ(fakes::read_file(root / "prog" / "tessaly"), "live");
  fs::remove_all(root);
}

}  // namespace
}  // namespace tessaly::updater
