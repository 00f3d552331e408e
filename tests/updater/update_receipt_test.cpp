/*
 * Covers reading and writing the update receipt, a small JSON file, and clearing up around it. The
 * tests put something at the receipt's path, call one function, then compare the returned text and
 * what the folder holds. A plain read reports damage, the read for the health confirmation may
 * rename the file, and a write replaces files but moves other things aside. Faults injected at
 * single file steps show which text belongs to which step and which receipt survives. The fixture
 * gives each test a folder of its own.
 */
#include "updater/update_receipt.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "fakes/test_files.hpp"
#include "files/file_ops.hpp"

namespace tessaly::updater {
namespace {

namespace fs = std::filesystem;

class ReceiptFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // folders.
    dir_ = fs::path(::testing::TempDir()) / ("receipts-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    // One test takes write permission from the folder, and nothing could be deleted from it
    // without this. The error_code forms keep a failure here from throwing.
    fs::permissions(dir_, fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

TEST_F(ReceiptFiles, ReadingFollowsTheStrictRules) {
  struct Case {
    const char* name;
    const char* text;
    // Only the start of the text is compared; where a case gives the bare prefix, the reason
    // behind it is left open.
    const char* error_prefix;  // nullptr: reads
  };
  // Unknown keys are ignored and completedAt may be absent or null, but a key given twice is an
  // error even when both values agree. Version 256, one more than eight bits can hold, is a format
  // error, while 2 is well formed and refused as unsupported.
  const Case cases[] = {
      {"plain",
       R"({"schemaVersion":1,"fromVersion":"a","toVersion":"b","status":"x","startedAt":"t","completedAt":"c"})",
       nullptr},
      {"no completedAt", R"({"schemaVersion":1,"fromVersion":"a","toVersion":"b","status":"x","startedAt":"t"})",
       nullptr},
      {"null completedAt, extra key",
       R"({"schemaVersion":1,"fromVersion":"a","toVersion":"b","status":"x","startedAt":"t","completedAt":null,"more":[1]})",
       nullptr},
      {"no toVersion", R"({"schemaVersion":1,"fromVersion":"a","status":"x","startedAt":"t"})",
       "更新收据格式无效: missing field `toVersion`"},
      {"twice",
       R"({"schemaVersion":1,"fromVersion":"a","fromVersion":"a","toVersion":"b","status":"x","startedAt":"t"})",
       "更新收据格式无效: "},
      {"wrong type", R"({"schemaVersion":1,"fromVersion":1,"toVersion":"b","status":"x","startedAt":"t"})",
       "更新收据格式无效: invalid type"},
      {"completedAt number",
       R"({"schemaVersion":1,"fromVersion":"a","toVersion":"b","status":"x","startedAt":"t","completedAt":5})",
       "更新收据格式无效: invalid type"},
      {"version 256", R"({"schemaVersion":256,"fromVersion":"a","toVersion":"b","status":"x","startedAt":"t"})",
       "更新收据格式无效: "},
      {"version 2", R"({"schemaVersion":2,"fromVersion":"a","toVersion":"b","status":"x","startedAt":"t"})",
       "更新收据版本不受支持。"},
      {"trailing text", R"({"schemaVersion":1,"fromVersion":"a","toVersion":"b","status":"x","startedAt":"t"} x)",
       "更新收据格式无效: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::write_file(dir_ / "update-state.json", c.text);
    auto read = read_receipt(dir_ / "update-state.json");
    if (!c.error_prefix) {
      ASSERT_TRUE(read.ok()) << read.error();
      // A successful read may also mean that no file was there, so the value is checked
      // separately.
      ASSERT_TRUE(read->has_value());
      continue;
    }
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().rfind(c.error_prefix, 0), 0u) << read.error();
  }
}

// The result has three outcomes: a failure, success without a value when nothing is at the path,
// and success with a receipt.
TEST_F(ReceiptFiles, NothingThereIsNoReceiptAndAFolderIsAReadFailure) {
  auto missing = read_receipt(dir_ / "none.json");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  fs::create_directories(dir_ / "folder.json");
  auto folder = read_receipt(dir_ / "folder.json");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().rfind("读取更新收据失败: ", 0), 0u) << folder.error();
}

// Whatever lies at the path, the read ends at once with a failure text (which start-up ignores).
TEST_F(ReceiptFiles, ADamagedReceiptIsAReadFailureThatEndsAtOnce) {
  const std::string valid = R"({"schemaVersion":1,"fromVersion":"a","toVersion":"b","status":"x","startedAt":"t"})";
  fakes::write_file(dir_ / "valid.json", valid);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    // A part of the text that tells the causes apart, since all of these failures share one
    // prefix.
    const char* detail;
  };
  // Error 40 is ELOOP on Linux, the answer when a link is opened without following it, so even a
  // link to a valid receipt is refused. /dev/zero never ends and a pipe without a writer blocks a
  // plain open, so a careless read would hang here. The oversized file is padded to exactly 65537
  // bytes.
  const Case cases[] = {
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "(os error 40)"},
      {"a link to a valid receipt", [&](const fs::path& p) { fs::create_symlink(dir_ / "valid.json", p); },
       "(os error 40)"},
      {"a dangling link", [&](const fs::path& p) { fs::create_symlink(dir_ / "none", p); }, "(os error 40)"},
      {"a pipe without a writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"one byte over the cap",
       [&](const fs::path& p) { fakes::write_file(p, valid + std::string(kReceiptLimit + 1 - valid.size(), ' ')); },
       "larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The position in the array gives each case a path of its own.
    const fs::path path = dir_ / ("case-" + std::to_string(&c - cases) + ".json");
    c.make(path);
    auto read = read_receipt(path);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().rfind("读取更新收据失败: ", 0), 0u) << read.error();
    EXPECT_NE(read.error().find(c.detail), std::string::npos) << read.error();
  }
  // Exactly at the cap it still reads.
  fakes::write_file(dir_ / "at-cap.json", valid + std::string(kReceiptLimit - valid.size(), ' '));
  // The padding is trailing blanks, which JSON allows, so size alone separates this file from the
  // refused one.
  auto at_cap = read_receipt(dir_ / "at-cap.json");
  ASSERT_TRUE(at_cap.ok()) << at_cap.error();
  EXPECT_TRUE(at_cap->has_value());
}

// The health confirmation's read: a receipt this version cannot read is kept aside under a name of
// its own unless it still names a pending installation of the running version.
TEST_F(ReceiptFiles, AnUnreadableReceiptWithNothingPendingHereIsSetAside) {
  struct Case {
    const char* name;
    const char* text;
    // With `aside` the read succeeds without a receipt and the file is renamed; with `fails` it
    // stays and the read reports an error. With neither, it is read as usual.
    bool aside;
    bool fails;
  };
  // The running version is 1.0.0. A pending installation to 2.0.0 is therefore set aside, while
  // one to 1.0.0 stays in place, although both have the same unreadable schema.
  const Case cases[] = {
      {"newer schema",
       R"({"schemaVersion":2,"fromVersion":"1.0.0","toVersion":"2.0.0","status":"healthy","startedAt":"t"})", true,
       false},
      {"not JSON", R"({"schemaVersion":1,"status":)", true, false},
      {"newer schema, pending for another version",
       R"({"schemaVersion":2,"fromVersion":"1.0.0","toVersion":"2.0.0","status":"pending_install","startedAt":"t"})",
       true, false},
      {"newer schema, pending for this version",
       R"({"schemaVersion":2,"fromVersion":"0.1.0","toVersion":"1.0.0","status":"pending_install","startedAt":"t"})",
       false, true},
      {"readable", R"({"schemaVersion":1,"fromVersion":"a","toVersion":"b","status":"x","startedAt":"t"})", false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty folder, otherwise files set aside earlier would be counted
    // again below.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path path = dir_ / "update-state.json";
    fakes::write_file(path, c.text);
    auto read = read_receipt_setting_aside(path, "1.0.0");
    std::vector<fs::path> others;
    for (const auto& entry : fs::directory_iterator(dir_))
      if (entry.path() != path) others.push_back(entry.path());
    // Setting a file aside counts as success, so the caller sees the same result as when no
    // receipt exists.
    ASSERT_EQ(read.ok(), !c.fails) << (read.ok() ? "" : read.error());
    if (c.fails) {
      EXPECT_EQ(read.error(), "更新收据版本不受支持。");
    } else {
      EXPECT_EQ(read->has_value(), !c.aside);
    }
    EXPECT_EQ(fs::exists(path), !c.aside);
    ASSERT_EQ(others.size(), c.aside ? 1u : 0u);
    if (!c.aside) continue;
    EXPECT_TRUE(others[0].filename().string().starts_with("update-state.json.unreadable-")) << others[0];
    // The file is kept byte for byte; only its name changes.
    EXPECT_EQ(fakes::read_file(others[0]), c.text);
  }
}

// A folder it cannot be moved out of: the read's failure, with the rename's, and the receipt stays.
TEST_F(ReceiptFiles, AnUnreadableReceiptThatCannotBeMovedIsAReadFailure) {
  if (::geteuid() == 0) GTEST_SKIP() << "root renames in a read-only folder";
  const fs::path path = dir_ / "update-state.json";
  fakes::write_file(path, R"({"schemaVersion":2,"fromVersion":"a","toVersion":"b","status":"x","startedAt":"t"})");
  // Read and search permission still let the receipt be opened, but renaming needs write
  // permission on the folder.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  auto stuck = read_receipt_setting_aside(path, "1.0.0");
  fs::permissions(dir_, fs::perms::owner_all);
  ASSERT_FALSE(stuck.ok());
  // Both reasons appear in one text, the read's first and the rename's after the separator.
  EXPECT_TRUE(stuck.error().starts_with("更新收据版本不受支持。；移开无法读取的更新收据失败: ")) << stuck.error();
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(ReceiptFiles, StaleTemporaryFilesGoAndEverythingElseStays) {
  const fs::path receipt = dir_ / "update-state.json";
  const std::string stale = ".update-state-0b7c6f1e-3a2d-4c5b-9e8f-7a6b5c4d3e2f.tmp";
  const std::string stale_write = ".update-state.json.0b7c6f1e3a2d4c5b9e8f7a6b5c4d3e2f.tmp";  // an atomic write's
  const std::string held = ".update-state-1b7c6f1e-3a2d-4c5b-9e8f-7a6b5c4d3e2f.tmp";
  const std::string folder = ".update-state-2b7c6f1e-3a2d-4c5b-9e8f-7a6b5c4d3e2f.tmp";
  const std::string linked = ".update-state-3b7c6f1e-3a2d-4c5b-9e8f-7a6b5c4d3e2f.tmp";
  // These must stay: the receipt itself, an id of the wrong form, a name without the prefix, and
  // an id in capital letters.
  const std::string others[] = {"update-state.json", ".update-state-x.tmp", "notes.tmp",
                                ".update-state-0B7C6F1E-3A2D-4C5B-9E8F-7A6B5C4D3E2F.tmp"};
  for (const std::string& name : others) fakes::write_file(dir_ / name, "keep");
  fakes::write_file(dir_ / stale, "{");
  fakes::write_file(dir_ / stale_write, "{");
  fakes::write_file(dir_ / held, "{");
  // The name matches, but it is a folder, so neither it nor its content may go.
  fs::create_directories(dir_ / folder / "inside");
  fakes::write_file(dir_ / "target", "keep");
  fs::create_symlink(dir_ / "target", dir_ / linked);
  // A read-only descriptor is enough for flock, and the lock counts against any other open of the
  // same file.
  int writer = ::open((dir_ / held).c_str(), O_RDONLY);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);  // as write_receipt holds its file

  remove_stale_receipt_files(receipt);
  ::close(writer);
  EXPECT_FALSE(fs::exists(dir_ / stale));
  EXPECT_FALSE(fs::exists(dir_ / stale_write));
  EXPECT_TRUE(fs::exists(dir_ / held));
  EXPECT_TRUE(fs::exists(dir_ / folder / "inside"));
  EXPECT_TRUE(fs::is_symlink(dir_ / linked));
  // Neither the link nor the file behind it may be touched.
  EXPECT_EQ(fakes::read_file(dir_ / "target"), "keep");
  for (const std::string& name : others) EXPECT_EQ(fakes::read_file(dir_ / name), "keep") << name;

  // The names are those that write_receipt gives.
  EXPECT_TRUE(is_receipt_temp_name(stale));
  // This is the name in capitals; only lowercase hex digits are recognised.
  EXPECT_FALSE(is_receipt_temp_name(others[3]));
}

TEST_F(ReceiptFiles, WrittenBackWithExactlySixKeysAndAFinalNewline) {
  fakes::write_file(
      dir_ / "update-state.json",
      R"({"extra":1,"schemaVersion":1,"fromVersion":"0.9.15","toVersion":"0.9.16","status":"pending_install","startedAt":"2026-01-01T00:00:00Z"})");
  auto read = read_receipt(dir_ / "update-state.json");
  ASSERT_TRUE(read.ok() && read->has_value());
  // Writing back what was read drops the unknown key and spells the missing completedAt out as
  // null.
  ASSERT_TRUE(write_receipt(dir_ / "update-state.json", **read).ok());
  EXPECT_EQ(fakes::read_file(dir_ / "update-state.json"),
            "{\n  \"schemaVersion\": 1,\n  \"fromVersion\": \"0.9.15\",\n  \"toVersion\": \"0.9.16\",\n"
            "  \"status\": \"pending_install\",\n  \"startedAt\": \"2026-01-01T00:00:00Z\",\n"
            "  \"completedAt\": null\n}\n");
  // The file gets the ordinary mode for new files, 0666 without the umask's bits: with umask 022
  // that is 0644. A private temporary file renamed into place with mode 0600 would fail here.
  EXPECT_EQ(
      fakes::mode_of(dir_ / "update-state.json") & 0777, 0666u & ~[] {
        // umask can only be read by setting it, so it is set to 0 and put back at once.
        mode_t mask = ::umask(0);
        ::umask(mask);
        return static_cast<unsigned>(mask);
      }());
}

TEST_F(ReceiptFiles, WritingCreatesTheFolderAndRefusesWhatCannotHoldIt) {
  UpdateReceiptV1 receipt{1, "0.9.16", "0.9.17", "pending_install", now_rfc3339(), std::nullopt};
  ASSERT_TRUE(write_receipt(dir_ / "a" / "b" / "update-state.json", receipt).ok());
  EXPECT_TRUE(fs::exists(dir_ / "a" / "b" / "update-state.json"));

  fakes::write_file(dir_ / "file", "x");
  // The parent is a regular file, so the failure comes from making the folder, before anything is
  // written.
  auto under_file = write_receipt(dir_ / "file" / "update-state.json", receipt);
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().rfind("创建更新状态目录失败: ", 0), 0u) << under_file.error();
  // A bare file name has no folder part and is refused as an invalid path.
  EXPECT_EQ(write_receipt("update-state.json", receipt).error(), "更新收据路径无效。");
}

// A write that fails at a step of its own says so in the receipt's words, and the receipt stays.
TEST_F(ReceiptFiles, AWriteThatFailsSaysWhichStepFailed) {
  // The two receipts differ in their versions, so the file's content shows which one survived a
  // failed write.
  const UpdateReceiptV1 old{1, "0.9.15", "0.9.16", "pending_install", "2026-01-01T00:00:00Z", std::nullopt};
  const UpdateReceiptV1 receipt{1, "0.9.16", "0.9.17", "pending_install", now_rfc3339(), std::nullopt};
  // Five steps share three texts: flushing the file reports like writing it, and flushing the
  // folder reports like the rename.
  const std::pair<files::FsOp, const char*> cases[] = {
      {files::FsOp::create_temp, "创建更新收据失败: "}, {files::FsOp::write, "写入更新收据失败: "},
      {files::FsOp::sync_file, "写入更新收据失败: "},   {files::FsOp::rename, "提交更新收据失败: "},
      {files::FsOp::sync_dir, "提交更新收据失败: "},
  };
  const fs::path path = dir_ / "update-state.json";
  for (const auto& [step, text] : cases) {
    SCOPED_TRACE(files::fs_op_name(step));
    // Written without the hook, so every case starts from the old receipt whatever the case before
    // it left.
    ASSERT_TRUE(write_receipt(path, old).ok());
    core::Status written;
    {
      // The hook fails just the step under test and is gone before the file is read back.
      files::ScopedFaultHook hook([&](files::FsOp op, const fs::path&) { return op == step ? ENOSPC : 0; });
      written = write_receipt(path, receipt);
    }
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), text + files::os_error_text(ENOSPC));
    // A failed flush of the folder comes after the rename: the new receipt is there.
    EXPECT_EQ(fakes::read_file(path), (step == files::FsOp::sync_dir ? receipt : old).to_file_text());
  }
}

// Whatever lies at the path, the receipt is written there; anything but a regular file is kept
// beside it, as it was, under a name of its own.
TEST_F(ReceiptFiles, WhatIsNoFileAtThePathIsMovedAsideAndTheReceiptWritten) {
  UpdateReceiptV1 receipt{1, "0.9.16", "0.9.17", "pending_install", now_rfc3339(), std::nullopt};
  fakes::write_file(dir_ / "target", "keep");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    fs::file_type kept;  // none: nothing is moved aside
  };
  // A link is moved as a link and its target is not written through. Garbage is a regular file, so
  // it is simply replaced and nothing is kept; its length is given because the text starts with a
  // zero byte.
  const Case cases[] = {
      {"an empty folder", [](const fs::path& p) { fs::create_directories(p); }, fs::file_type::directory},
      {"a folder with files",
       [](const fs::path& p) {
         fs::create_directories(p / "inside");
         fakes::write_file(p / "inside" / "notes.txt", "mine");
       },
       fs::file_type::directory},
      {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, fs::file_type::fifo},
      {"a link to a file", [&](const fs::path& p) { fs::create_symlink(dir_ / "target", p); }, fs::file_type::symlink},
      {"a dangling link", [&](const fs::path& p) { fs::create_symlink(dir_ / "none", p); }, fs::file_type::symlink},
      {"garbage", [](const fs::path& p) { fakes::write_file(p, std::string("\x00\xff{{", 4)); }, fs::file_type::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case means that whatever else lies in it was moved there by this write.
    const fs::path folder = dir_ / ("case-" + std::to_string(&c - cases));
    fs::create_directories(folder);
    const fs::path path = folder / "update-state.json";
    c.make(path);

    auto written = write_receipt(path, receipt);
    ASSERT_TRUE(written.ok()) << written.error();
    // read_receipt refuses links, pipes and folders, so a successful read proves that a regular
    // file now lies at the path.
    auto read = read_receipt(path);
    ASSERT_TRUE(read.ok()) << read.error();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->to_version, "0.9.17");

    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename() != "update-state.json") aside.push_back(entry.path());
    if (c.kept == fs::file_type::none) {
      EXPECT_TRUE(aside.empty());
      continue;
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].filename().string().rfind("update-state.json.moved-", 0), 0u) << aside[0];
    // A name that matched the temporary pattern would be open to deletion by
    // remove_stale_receipt_files.
    EXPECT_FALSE(is_receipt_temp_name(aside[0].filename().string()));
    // symlink_status looks at the entry itself; following it would report the dangling link as not
    // found.
    EXPECT_EQ(fs::symlink_status(aside[0]).type(), c.kept);
    // Only the case with files has something to compare; the empty folder is skipped.
    if (c.kept == fs::file_type::directory && !fs::is_empty(aside[0])) {
      EXPECT_EQ(fakes::read_file(aside[0] / "inside" / "notes.txt"), "mine");
    }
  }
  EXPECT_EQ(fakes::read_file(dir_ / "target"), "keep");
}

TEST(ReceiptTime, EndsInZ) {
  std::string now = now_rfc3339();
  // The shortest form, such as 2026-01-01T00:00:00Z, has 20 characters; fractions of a second
  // would make it longer. The T follows the ten characters of the date.
  ASSERT_GE(now.size(), 20u);
  EXPECT_EQ(now.back(), 'Z');
  EXPECT_EQ(now[10], 'T');
}

}  // namespace
}  // namespace tessaly::updater
