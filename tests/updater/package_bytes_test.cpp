/*
 * Checks the buffer that holds a downloaded package, both in memory and in a file made inside a
 * given folder. Bytes go in through append and come back through map, which contents() wraps for
 * comparison. The file tests share a fixture whose folder path is cleared before and after each of
 * them. A fault hook makes one write fail, so that the state left by the failure can be compared.
 */
#include "updater/package_bytes.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "transaction/read_guard.hpp"

namespace tessaly::updater {
namespace {

namespace fs = std::filesystem;

// A failed map is recorded and gives an empty string, so the caller carries on instead of reading
// a failed result. The text is copied because `mapped` ends with this function.
std::string contents(const PackageBytes& package) {
  auto mapped = package.map();
  EXPECT_TRUE(mapped.ok()) << mapped.error();
  return mapped.ok() ? std::string(mapped->view()) : std::string();
}

class PackageFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is only cleared, not made: create_in has to make it, missing parents included.
    dir_ = fs::temp_directory_path() / ("package-bytes-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::size_t names_in(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  fs::path dir_;
};

TEST(PackageBytes, AppendsMovesAndCopiesSmallBuffers) {
  PackageBytes bytes("abc");
  ASSERT_TRUE(bytes.append("def", 3).ok());
  // A null pointer with length 0 is a valid append that adds nothing.
  ASSERT_TRUE(bytes.append(nullptr, 0).ok());
  EXPECT_EQ(contents(bytes), "abcdef");
  PackageBytes moved(std::move(bytes));
  EXPECT_EQ(contents(moved), "abcdef");
  EXPECT_TRUE(bytes.empty());
  PackageBytes other;
  other = std::move(moved);
  EXPECT_EQ(other.size(), 6u);
  EXPECT_TRUE(PackageBytes().empty());
  EXPECT_TRUE(PackageBytes().map()->view().empty());
}

// The download's file lives in the updates folder without a name, so nothing is left there
// whether the package is kept, dropped or the process ends.
TEST_F(PackageFile, HasNoNameInItsFolderWhileWrittenAndAfterwards) {
  const fs::path folder = dir_ / "data" / "updates";
  {
    auto package = PackageBytes::create_in(folder);
    ASSERT_TRUE(package.ok()) << package.error();
    const std::string chunk(64 * 1024, 'p');
    // 8 * 65536 + 3 gives 524291 bytes in all.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(package->append(chunk.data(), chunk.size()).ok());
    ASSERT_TRUE(package->append("end", 3).ok());
    EXPECT_EQ(package->size(), 8 * chunk.size() + 3);
    const std::string read = contents(*package);
    EXPECT_EQ(read.size(), package->size());
    // The last four characters span the border between the last chunk and "end", so a gap or an
    // overlap there would show.
    EXPECT_EQ(read.substr(read.size() - 4), "pend");
    EXPECT_EQ(names_in(folder), 0u);
  }
  EXPECT_EQ(names_in(folder), 0u);
}

TEST_F(PackageFile, AFailedWriteIsReportedAndKeepsWhatWasWritten) {
  auto package = PackageBytes::create_in(dir_);
  ASSERT_TRUE(package.ok()) << package.error();
  ASSERT_TRUE(package->append("first", 5).ok());
  {
    // Only write steps fail, and only inside this block; the append after it reaches the disk
    // again.
    files::ScopedFaultHook full([](files::FsOp op, const fs::path&) { return op == files::FsOp::write ? ENOSPC : 0; });
    auto written = package->append("second", 6);
    ASSERT_FALSE(written.ok());
    EXPECT_NE(written.error().find("cannot write the update package in " + dir_.string()), std::string::npos)
        << written.error();
  }
  // The failed append must not count: the size stays 5, and the next byte lands directly behind
  // "first".
  EXPECT_EQ(package->size(), 5u);
  ASSERT_TRUE(package->append("+", 1).ok());
  EXPECT_EQ(contents(*package), "first+");
}

TEST_F(PackageFile, AFolderThatCannotBeMadeIsAClearFailure) {
  fs::create_directories(dir_);
  { std::ofstream(dir_ / "file") << "x"; }
  // A regular file stands where a parent folder is needed, so no folder can be made below it.
  auto package = PackageBytes::create_in(dir_ / "file" / "updates");
  ASSERT_FALSE(package.ok());
  EXPECT_EQ(package.error().rfind("cannot create the folder " + (dir_ / "file" / "updates").string(), 0), 0u)
      << package.error();
}

}  // namespace
}  // namespace tessaly::updater
