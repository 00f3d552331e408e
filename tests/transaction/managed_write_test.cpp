/*
 * Checks what managed_write refuses, what it leaves on disk when a step fails, and how its errors
 * read. The fixture's tests build targets in a temporary directory under a fixed umask, try the
 * write, and then compare the message, the target and the count of leftover temporary files. Odd
 * targets come from real links, FIFOs and directories, while failing steps come from a
 * ScopedFaultHook whose nonzero return becomes the errno of that file operation. Removal through a
 * link and the syncing of a missing directory are checked alongside.
 */
#include "transaction/managed_write.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "files/link_ends.hpp"
#include "transaction/read_guard.hpp"
#include "transaction/test_support.hpp"

namespace tessaly::transaction {
namespace {

namespace fs = std::filesystem;
using files::testing::LinkEnd;
using files::testing::odd_link_ends;
using files::testing::shape_of;
using testing::read_bytes;
using testing::temp_files_in;
using testing::TempDir;
using testing::write_bytes;

class ManagedWrite : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so the old one is kept and put back in TearDown;
  // otherwise later tests in the same binary would run under 022.
  void SetUp() override { old_mask_ = ::umask(022); }
  void TearDown() override { ::umask(old_mask_); }
  TempDir dir_;
  mode_t old_mask_ = 0;
};

TEST_F(ManagedWrite, AWriteThroughALinkAtAUsersFileIsRefusedUnlessItEndsInARegularFileOrNothing) {
  const fs::path outside = dir_ / "outside";
  for (const LinkEnd& end : odd_link_ends(outside)) {
    // The std::string around each literal makes this a comparison of text, even if name is a plain
    // character pointer.
    if (!end.made || end.name == std::string("a regular file") || end.name == std::string("nothing")) continue;
    SCOPED_TRACE(end.name);
    const fs::path link = dir_ / "codex" / "config.toml";
    fs::create_directories(link.parent_path());
    // Removes the link of the round before, not what it leads to; create_symlink fails when the
    // name is taken. In the first round there is nothing to remove, which is no error.
    fs::remove(link);
    fs::create_symlink(end.path, link);
    const std::string before = shape_of(end.path);
    auto written = managed_write(link, "model = \"x\"\n", {.follow_link = true});
    ASSERT_FALSE(written.ok());
    const std::string expected = end.name == std::string("a directory")
                                     ? link.string() + " 指向 " + end.path.string() + "，无法写入: "
                                     : link.string() + " 指向 " + end.path.string() + "，不是普通文件，未写入";
    // Only the beginning is compared, since the message for a directory goes on with a reason
    // after its colon.
    EXPECT_EQ(written.error().substr(0, expected.size()), expected) << written.error();
    EXPECT_EQ(shape_of(link), "link to " + end.path.string());
    EXPECT_EQ(shape_of(end.path), before);
    // A temporary file could be left beside the link or beside its end, so both folders are
    // counted.
    EXPECT_EQ(temp_files_in(outside), 0);
    EXPECT_EQ(temp_files_in(link.parent_path()), 0);
  }
  // A chain that never ends, and a FIFO at the path itself.
  const fs::path loop = dir_ / "codex" / "loop.toml";
  fs::create_symlink(loop, loop);
  auto looped = managed_write(loop, "x", {.follow_link = true});
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error(), "写入 " + loop.string() + " 失败: " + files::os_error_text(ELOOP));
  const fs::path fifo = dir_ / "codex" / "fifo.toml";
  // A blocking open of a FIFO with no peer waits, so a write that opened it before looking at its
  // type would hang here instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = managed_write(fifo, "x", {.follow_link = true});
  ASSERT_FALSE(piped.ok());
  EXPECT_EQ(piped.error(), fifo.string() + " 不是普通文件，未写入");
}

// A link into a folder of another user's (root only: the test gives its own folder away).
TEST_F(ManagedWrite, AWriteThroughALinkIntoAnotherUsersFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  const fs::path theirs = dir_ / "theirs";
  fs::create_directories(theirs);
  write_bytes(theirs / "config.toml", "theirs\n");
  // Only the folder changes hands; config.toml in it keeps its owner, so the refusal rests on who
  // owns the folder.
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  const fs::path link = dir_ / "codex" / "config.toml";
  fs::create_directories(link.parent_path());
  for (const char* name : {"config.toml", "absent.toml"}) {
    SCOPED_TRACE(name);
    fs::remove(link);
    fs::create_symlink(theirs / name, link);
    auto written = managed_write(link, "mine\n", {.follow_link = true});
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), link.string() + " 指向 " + (theirs / name).string() + "，位于其他用户的目录中，未写入");
    EXPECT_TRUE(fs::is_symlink(link));
  }
  EXPECT_EQ(read_bytes(theirs / "config.toml"), "theirs\n");
  EXPECT_FALSE(fs::exists(theirs / "absent.toml"));
  // Removing through the link is refused alike; the link itself may go.
  EXPECT_EQ(fsops::remove_file(link, true), files::kNotOwnedFolder);
  // After the loop the link still led to absent.toml, so the removal above was refused with no
  // file there. Now it leads to the existing file.
  fs::remove(link);
  fs::create_symlink(theirs / "config.toml", link);
  EXPECT_EQ(fsops::remove_file(link, true), files::kNotOwnedFolder);
  EXPECT_EQ(fsops::remove_file(link), 0);
  EXPECT_EQ(read_bytes(theirs / "config.toml"), "theirs\n");
}

TEST_F(ManagedWrite, RefusedTargets) {
  fs::create_directories(dir_ / "isdir");
  write_bytes(dir_ / "plain", "x");
  struct Case {
    fs::path target;
    std::string prefix;
  } cases[] = {
      {"/", "无法确定写入目录: /"},
      {"", "无法确定写入目录: "},
      {dir_ / "isdir", "原子替换 " + (dir_ / "isdir").string() + " 失败: "},
      {dir_ / "plain/inner.txt", "创建写入目录 " + (dir_ / "plain").string() + " 失败: "},
      {dir_ / "made/..", "写入文件名无效: " + (dir_ / "made/..").string()},
      {dir_ / "bad\xff.txt", "写入文件名无效: " + dir_.path().string() + "/bad\xEF\xBF\xBD.txt"},
  };
  // In the "made/.." case the parent is "made" and the file name is "..", so the folder appears
  // although the write fails. The byte 0xFF is not valid UTF-8, and the message shows U+FFFD in
  // its place.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    auto result = managed_write(c.target, "x");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().substr(0, c.prefix.size()), c.prefix) << result.error();
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "isdir"));
  EXPECT_TRUE(fs::is_empty(dir_ / "isdir"));
  EXPECT_TRUE(fs::is_directory(dir_ / "made")) << "the parent is created before the name is checked";
  EXPECT_EQ(temp_files_in(dir_.path()), 0);
}

TEST_F(ManagedWrite, EachFailingStepLeavesTargetAndNoTemporaryFile) {
  struct Case {
    files::FsOp op;
    const char* prefix;
    // True for the directory sync alone: it comes after the rename, so the target already holds
    // "new" when the error is returned. An error from managed_write therefore does not prove that
    // the file is unchanged.
    bool target_changed;
  } cases[] = {
      {files::FsOp::create_temp, "创建临时文件 ", false}, {files::FsOp::write, "写入临时文件 ", false},
      {files::FsOp::sync_file, "同步临时文件 ", false},   {files::FsOp::rename, "原子替换 ", false},
      {files::FsOp::sync_dir, "同步目录 ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(files::fs_op_name(c.op));
    fs::path target = dir_ / "state.json";
    write_bytes(target, "old");
    // Matches by operation whatever the path, so the first operation of that kind fails and the
    // steps before it run for real.
    files::ScopedFaultHook hook([&](files::FsOp op, const fs::path&) { return op == c.op ? ENOSPC : 0; });
    auto result = managed_write(target, "new");
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().starts_with(c.prefix)) << result.error();
    EXPECT_NE(result.error().find("No space left on device"), std::string::npos) << result.error();
    EXPECT_EQ(read_bytes(target), c.target_changed ? "new" : "old");
    EXPECT_EQ(temp_files_in(dir_.path()), 0);
  }
}

TEST(SyncParent, MissingDirectoryFails) {
  auto result = sync_parent("/nonexistent-tessaly-dir");
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("同步目录 /nonexistent-tessaly-dir 失败: ")) << result.error();
}

}  // namespace
}  // namespace tessaly::transaction
