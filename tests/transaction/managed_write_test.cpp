#include "transaction/managed_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transaction/read_guard.hpp"
#include "transaction/test_support.hpp"

namespace tessaly::transaction {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_bytes;
using testing::temp_files_in;
using testing::TempDir;
using testing::write_bytes;

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override { old_mask_ = ::umask(022); }
  void TearDown() override { ::umask(old_mask_); }
  TempDir dir_;
  mode_t old_mask_ = 0;
};

TEST_F(AtomicWrite, CreatesMissingDirectoriesAndLeavesNoTemporaryFile) {
  fs::path target = dir_ / "a/b/config.json";
  ASSERT_TRUE(managed_write(target, "{}\n").ok());
  EXPECT_EQ(read_bytes(target), "{}\n");
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_EQ(temp_files_in(target.parent_path()), 0);

  ASSERT_TRUE(managed_write(target, "").ok());
  EXPECT_EQ(read_bytes(target), "");
}

TEST_F(AtomicWrite, ReplacesWholeContentWhileAnOpenReaderKeepsTheOld) {
  fs::path target = dir_ / "f.txt";
  write_bytes(target, std::string(10000, 'o'));
  int old_fd = ::open(target.c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);
  ASSERT_TRUE(managed_write(target, "new").ok());
  EXPECT_EQ(read_bytes(target), "new");
  std::string seen(20000, '\0');
  ssize_t n = ::read(old_fd, seen.data(), seen.size());
  ::close(old_fd);
  EXPECT_EQ(n, 10000);
}

TEST_F(AtomicWrite, ModeRules) {
  struct Case {
    const char* name;
    std::optional<unsigned> existing;
    bool owner_only;
    unsigned expected;
  } cases[] = {
      {"new file", std::nullopt, false, 0644},   {"new secret", std::nullopt, true, 0600},
      {"secret over 0644", 0644, true, 0600},    {"stricter existing kept", 0600, false, 0600},
      {"existing 0640 kept", 0640, false, 0640}, {"wider existing not copied", 0777, false, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path target = dir_ / (std::string(c.name) + ".txt");
    if (c.existing) {
      write_bytes(target, "old");
      fs::permissions(target, static_cast<fs::perms>(*c.existing));
    }
    ASSERT_TRUE(managed_write(target, "new", {.owner_only = c.owner_only}).ok());
    EXPECT_EQ(mode_of(target), c.expected);
  }
}

TEST_F(AtomicWrite, SymbolicLinkAtAUsersFileStaysAndItsFileIsReplaced) {
  fs::path real = dir_ / "dotfiles/config.toml";
  write_bytes(real, "old");
  fs::permissions(real, static_cast<fs::perms>(0600));
  fs::path link = dir_ / "codex/config.toml";
  fs::create_directories(link.parent_path());
  fs::create_symlink("../dotfiles/config.toml", link);

  ASSERT_TRUE(managed_write(link, "new", {.follow_link = true}).ok());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_bytes(real), "new");
  EXPECT_EQ(mode_of(real), 0600u);
  EXPECT_EQ(temp_files_in(link.parent_path()), 0);
  EXPECT_EQ(temp_files_in(real.parent_path()), 0);

  // A link that dangles into a folder of the user's: the file comes into being behind it.
  fs::remove(real);
  ASSERT_TRUE(managed_write(link, "made", {.follow_link = true}).ok());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_bytes(real), "made");
}

// What a link at a file may lead to, made inside the test's folder: the device is made as root only.
struct LinkEnd {
  const char* name;
  fs::path path;
  bool made;
};

std::vector<LinkEnd> odd_link_ends(const fs::path& dir) {
  fs::create_directories(dir);
  std::vector<LinkEnd> ends;
  write_bytes(dir / "regular", "outside\n");
  ends.push_back({"a regular file", dir / "regular", true});
  ends.push_back({"nothing", dir / "absent", true});
  ends.push_back({"a FIFO", dir / "fifo", ::mkfifo((dir / "fifo").c_str(), 0600) == 0});
  // The null device's numbers, on a node of the test's own.
  ends.push_back({"a device", dir / "null",
                  ::geteuid() == 0 && ::mknod((dir / "null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0});
  fs::create_directory(dir / "folder");
  ends.push_back({"a directory", dir / "folder", true});
  return ends;
}

// The type and content of what `path` names, without following a link.
std::string shape_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  if (S_ISLNK(st.st_mode)) return "link to " + fs::read_symlink(path).string();
  if (S_ISREG(st.st_mode)) return "file " + read_bytes(path).value_or("?");
  return "mode " + std::to_string(st.st_mode & S_IFMT) + " rdev " + std::to_string(st.st_rdev);
}

TEST_F(AtomicWrite, ALinkAtTheProgramsOwnFileIsReplacedItselfWhateverItLeadsTo) {
  for (const LinkEnd& end : odd_link_ends(dir_ / "outside")) {
    if (!end.made) continue;
    SCOPED_TRACE(end.name);
    const fs::path own = dir_ / "runtime" / (std::string(end.name) + ".json");
    fs::create_directories(own.parent_path());
    fs::create_symlink(end.path, own);
    const std::string before = shape_of(end.path);
    ASSERT_TRUE(managed_write(own, "{}\n", {.owner_only = true}).ok());
    EXPECT_EQ(shape_of(own), "file {}\n");
    EXPECT_EQ(mode_of(own), 0600u);
    EXPECT_EQ(shape_of(end.path), before);
    EXPECT_EQ(temp_files_in(end.path.parent_path()), 0);
  }
}

TEST_F(AtomicWrite, AWriteThroughALinkAtAUsersFileIsRefusedUnlessItEndsInARegularFileOrNothing) {
  const fs::path outside = dir_ / "outside";
  for (const LinkEnd& end : odd_link_ends(outside)) {
    if (!end.made || end.name == std::string("a regular file") || end.name == std::string("nothing")) continue;
    SCOPED_TRACE(end.name);
    const fs::path link = dir_ / "codex" / "config.toml";
    fs::create_directories(link.parent_path());
    fs::remove(link);
    fs::create_symlink(end.path, link);
    const std::string before = shape_of(end.path);
    auto written = managed_write(link, "model = \"x\"\n", {.follow_link = true});
    ASSERT_FALSE(written.ok());
    const std::string expected = end.name == std::string("a directory")
                                     ? link.string() + " 指向 " + end.path.string() + "，无法写入: "
                                     : link.string() + " 指向 " + end.path.string() + "，不是普通文件，未写入";
    EXPECT_EQ(written.error().substr(0, expected.size()), expected) << written.error();
    EXPECT_EQ(shape_of(link), "link to " + end.path.string());
    EXPECT_EQ(shape_of(end.path), before);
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
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = managed_write(fifo, "x", {.follow_link = true});
  ASSERT_FALSE(piped.ok());
  EXPECT_EQ(piped.error(), fifo.string() + " 不是普通文件，未写入");
}

// A link into a folder of another user's (root only: the test gives its own folder away).
TEST_F(AtomicWrite, AWriteThroughALinkIntoAnotherUsersFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  const fs::path theirs = dir_ / "theirs";
  fs::create_directories(theirs);
  write_bytes(theirs / "config.toml", "theirs\n");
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
  fs::remove(link);
  fs::create_symlink(theirs / "config.toml", link);
  EXPECT_EQ(fsops::remove_file(link, true), files::kNotOwnedFolder);
  EXPECT_EQ(fsops::remove_file(link), 0);
  EXPECT_EQ(read_bytes(theirs / "config.toml"), "theirs\n");
}

TEST_F(AtomicWrite, RefusedTargets) {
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

TEST_F(AtomicWrite, EachFailingStepLeavesTargetAndNoTemporaryFile) {
  struct Case {
    files::FsOp op;
    const char* prefix;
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

TEST(TemporaryNames, TwoWritesUseDifferentTemporaryFiles) {
  TempDir dir;
  std::vector<fs::path> temps;
  files::ScopedFaultHook hook([&](files::FsOp op, const fs::path& p) {
    if (op == files::FsOp::create_temp) temps.push_back(p);
    return 0;
  });
  ASSERT_TRUE(managed_write(dir / "config.json", "1").ok());
  ASSERT_TRUE(managed_write(dir / "config.json", "2").ok());
  ASSERT_EQ(temps.size(), 2u);
  EXPECT_NE(temps[0], temps[1]);
  for (const auto& t : temps) {
    std::string name = t.filename().string();
    EXPECT_TRUE(name.starts_with(".config.json.") && name.ends_with(".tmp") && name.size() == 13 + 32 + 4) << name;
  }
}

// A folder holding what writes killed before their rename left, next to entries that only look
// alike: the clean-up takes the leftovers of the named targets and nothing else.
TEST(AbandonedTemps, OnlyTheLeftoversOfTheNamedTargetsGo) {
  TempDir dir;
  const fs::path folder = dir / "runtime";
  fs::create_directories(folder);
  write_bytes(folder / "config.json", "{\"kept\":1}\n");
  const fs::path state_temp = testing::kill_inside_write(folder / "config.json", "{\"new\":2}\n");
  const fs::path key_temp = testing::kill_inside_write(folder / "router-key.secret", "sk-left-behind\n", true);
  const fs::path other_temp = testing::kill_inside_write(folder / "appearance.json", "{}\n");
  ASSERT_FALSE(state_temp.empty());
  ASSERT_FALSE(key_temp.empty());
  ASSERT_FALSE(other_temp.empty());
  EXPECT_EQ(read_bytes(key_temp), "sk-left-behind\n") << "the killed write left the whole key behind";

  const std::string hex = "0123456789abcdef0123456789abcdef";
  write_bytes(dir / "outside", "not ours");
  const std::vector<std::string> look_alike = {
      ".config.json." + hex.substr(1) + ".tmp",  // 31 digits
      ".config.json.0123456789ABCDEF0123456789ABCDEF.tmp",
      ".config.json." + hex + ".tmp.orig",
      "config.json." + hex + ".tmp",
      ".config.json.tmp",
      ".config.json." + hex + ".bak",
  };
  for (const auto& name : look_alike) write_bytes(folder / name, "user's");
  const fs::path link = folder / (".config.json.ffffffffffffffffffffffffffffffff.tmp");
  fs::create_symlink(dir / "outside", link);
  const fs::path sub = folder / (".config.json.eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee.tmp");
  fs::create_directory(sub);
  const fs::path fifo = folder / (".config.json.dddddddddddddddddddddddddddddddd.tmp");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  std::vector<fs::path> removed =
      files::remove_abandoned_temps(folder, {"config.json", "router-key.secret", "models.json"});
  std::sort(removed.begin(), removed.end());
  std::vector<fs::path> expected{state_temp, key_temp};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  EXPECT_FALSE(fs::exists(state_temp));
  EXPECT_FALSE(fs::exists(key_temp));
  EXPECT_EQ(read_bytes(folder / "config.json"), "{\"kept\":1}\n");
  EXPECT_TRUE(fs::exists(other_temp)) << "another target's file stays";
  for (const auto& name : look_alike) EXPECT_EQ(read_bytes(folder / name), "user's") << name;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_bytes(dir / "outside"), "not ours");
  EXPECT_TRUE(fs::is_directory(sub));
  EXPECT_TRUE(fs::exists(fifo));

  EXPECT_TRUE(files::remove_abandoned_temps(dir / "missing", {"config.json"}).empty());
}

// A clean-up that runs while another write of the same file is between its content and its
// rename (a status read beside a revalidation) leaves that write's file, and the write ends well.
TEST(AbandonedTemps, AWriteInProgressKeepsItsTemporaryFile) {
  TempDir dir;
  const fs::path target = dir / "config.json";
  write_bytes(target, "old\n");
  std::vector<fs::path> removed_meanwhile;
  int cleanups = 0;
  {
    // Once the content is written, and once more just before the rename.
    files::ScopedFaultHook hook([&](files::FsOp op, const fs::path&) {
      if (op == files::FsOp::sync_file || op == files::FsOp::rename) {
        ++cleanups;
        EXPECT_EQ(temp_files_in(dir.path()), 1);
        for (auto& p : files::remove_abandoned_temps(dir.path(), {"config.json"})) removed_meanwhile.push_back(p);
      }
      return 0;
    });
    auto written = managed_write(target, "new\n");
    ASSERT_TRUE(written.ok()) << written.error();
  }
  EXPECT_EQ(cleanups, 2);
  EXPECT_TRUE(removed_meanwhile.empty());
  EXPECT_EQ(read_bytes(target), "new\n");
  EXPECT_EQ(temp_files_in(dir.path()), 0);
}

}  // namespace
}  // namespace tessaly::transaction
