/*
 * Checks how numbered configuration snapshots are found, read and restored. A record
 * snapshot.N.json in the runtime directory says which of the four managed files existed, and their
 * copies lie beside those files, named with ".bak." and the record's timestamp. The tests follow
 * that path: the number in a name, the text of a record, the choice of the newest valid record,
 * then the check of the copies and the writing or removal of the files. The fixture writes
 * records, copies and current files separately, so that one piece can be damaged alone. Fault
 * hooks both fail operations and observe the disk between them.
 */
#include "transaction/numbered_snapshots.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/ids.hpp"
#include "core/json.hpp"

#include "transaction/managed_fixture.hpp"
#include "transaction/read_guard.hpp"

namespace tessaly::transaction {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::put_file;
using testing::read_bytes;
using testing::write_bytes;

// One leading plus and leading zeros are accepted, a minus is not, and the name must match in case
// and to its end. The last two rows stand on either side of the 64-bit limit: the largest value is
// read, and one more gives no number instead of wrapping to 0.
TEST(NumberedSnapshotNames, NumberPart) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> number;
  } cases[] = {
      {"snapshot.7.json", 7},
      {"snapshot.007.json", 7},
      {"snapshot.+7.json", 7},
      {"snapshot.-7.json", std::nullopt},
      {"snapshot.++7.json", std::nullopt},
      {"snapshot.+.json", std::nullopt},
      {"snapshot..json", std::nullopt},
      {"snapshot.7a.json", std::nullopt},
      {"snapshot.7.json.bak", std::nullopt},
      {"Snapshot.7.json", std::nullopt},
      {"snapshot.18446744073709551615.json", UINT64_MAX},
      {"snapshot.18446744073709551616.json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(snapshot_record_number(c.name), c.number) << c.name;
}

// A record may be an object or an array of its six values in order. An unknown key is ignored, but
// a missing or repeated key, a string for a boolean, or text after the value fails the parse.
TEST(NumberedSnapshotRecords, Parsing) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"object", R"({"version":"1","timestamp":"7","codexConfigExisted":true,"stateExisted":false,
                    "modelsExisted":false,"keyExisted":true,"extra":1})",
       true},
      {"array", R"(["1","7",true,false,false,true])", true},
      {"array too short", R"(["1","7",true,false,false])", false},
      {"missing keyExisted", R"({"version":"1","timestamp":"7","codexConfigExisted":true,"stateExisted":false,
                                "modelsExisted":false})",
       false},
      {"keyExisted as string", R"({"version":"1","timestamp":"7","codexConfigExisted":true,"stateExisted":false,
                                  "modelsExisted":false,"keyExisted":"true"})",
       false},
      {"repeated key", R"({"version":"1","version":"1","timestamp":"7","codexConfigExisted":true,
                          "stateExisted":false,"modelsExisted":false,"keyExisted":true})",
       false},
      {"text after", R"(["1","7",true,false,false,true] x)", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_configuration_snapshot(c.text);
    EXPECT_EQ(parsed.ok(), c.ok) << c.name;
    if (parsed.ok()) {
      // Both accepted forms must give the same value. The flags stand in the order config, state,
      // models, key, and here only the first and last are true.
      EXPECT_EQ(*parsed, (ConfigurationSnapshot{"1", "7", true, false, false, true})) << c.name;
    }
  }
}

// Adds snapshot records and copies to the managed home. Indexes follow path_of: 0 is config.toml,
// 1 the state in config.json, 2 models.json and 3 the key file.
class NumberedSnapshots : public testing::ManagedFixture {
 protected:
  // A non-empty `tail` takes the place of the whole keyExisted member, and `key` is then ignored.
  // So a tail of one space gives valid JSON that lacks keyExisted, while an empty tail gives the
  // normal record.
  void record(const std::string& name, const std::string& timestamp, bool key = true, const std::string& tail = "") {
    write_bytes(root() / name, R"({"version":"0.8","timestamp":")" + timestamp +
                                   R"(","codexConfigExisted":true,"stateExisted":true,"modelsExisted":true)" +
                                   (tail.empty() ? std::string(R"(,"keyExisted":)") + (key ? "true" : "false") : tail) +
                                   "}");
  }
  // Gives the chosen file's name and its number, as in "snapshot.007.json=7", since several names
  // can carry one number. A failed lookup also returns "(none)" but has already failed the test
  // through the EXPECT.
  std::string latest() {
    auto result = latest_configuration_snapshot(root());
    EXPECT_TRUE(result.ok()) << result.error();
    if (!result.ok() || !result->has_value()) return "(none)";
    return (*result)->record_path.filename().string() + "=" + std::to_string((*result)->number);
  }
  ConfigurationSnapshot all(bool existed, const std::string& ts = "42") {
    return {"0.8", ts, existed, existed, existed, existed};
  }
  // The key's copy is 0644 here, looser than the restored key may be; the tests of its mode depend
  // on that.
  void backups(const std::string& ts = "42") {
    put_file(path_of(0).string() + ".bak." + ts, "codex old", 0644);
    put_file(path_of(1).string() + ".bak." + ts, "state old", 0644);
    put_file(path_of(2).string() + ".bak." + ts, "models old", 0644);
    put_file(path_of(3).string() + ".bak." + ts, "key old", 0644);
  }
  void current() {
    put_file(path_of(0), "codex now", 0644);
    put_file(path_of(1), "state now", 0644);
    put_file(path_of(2), "models now", 0644);
    put_file(path_of(3), "key now", 0600);
  }
};

TEST_F(NumberedSnapshots, NewestValidRecord) {
  EXPECT_EQ(latest(), "(none)") << "no runtime directory";
  fs::create_directories(root());
  write_bytes(root() / "config.json", "{}");
  EXPECT_EQ(latest(), "(none)");

  // "07" is not 7 written plainly, and in the next record "7" is not 8, so neither counts. Leading
  // zeros are allowed in the file name only, which is why snapshot.007.json with the timestamp "7"
  // is accepted below.
  record("snapshot.7.json", "07");
  record("snapshot.8.json", "7");
  EXPECT_EQ(latest(), "(none)") << "the timestamp must be the number, written plainly";
  record("snapshot.007.json", "7");
  EXPECT_EQ(latest(), "snapshot.007.json=7");
  record("snapshot.9.json", "9");
  // In text order "snapshot.9.json" would come after "snapshot.10.json" and be taken as the
  // newest.
  record("snapshot.10.json", "10");
  EXPECT_EQ(latest(), "snapshot.10.json=10") << "numeric, not text order";
  // Record 11 has an empty tail and is valid. The higher ones each fail differently: 12 has a
  // string for keyExisted, 13 has no keyExisted, 14 is not UTF-8, and the name with -15 has no
  // number. They are passed over without an error, so 11 stays the newest.
  record("snapshot.11.json", "11", true, "");
  record("snapshot.12.json", "12", true, R"(,"keyExisted":"yes")");
  record("snapshot.13.json", "13", true, " ");
  write_bytes(root() / "snapshot.14.json", "\xff\xfe");
  record("snapshot.-15.json", "15");
  EXPECT_EQ(latest(), "snapshot.11.json=11");
}

TEST_F(NumberedSnapshots, UnlistableDirectoryFails) {
  fs::create_directories(root());
  // A directory that exists but cannot be listed is an error, unlike a missing one, which just
  // means that there is no snapshot.
  files::ScopedFaultHook hook([](files::FsOp op, const fs::path&) { return op == files::FsOp::list ? EACCES : 0; });
  auto result = latest_configuration_snapshot(root());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "读取配置快照目录失败: Permission denied (os error 13)");
}

TEST_F(NumberedSnapshots, RestoresAllFourAndTheKeyOwnerOnly) {
  current();
  backups();
  ASSERT_TRUE(restore_legacy_configuration_snapshot(paths_, all(true)).ok());
  EXPECT_EQ(read_bytes(path_of(0)), "codex old");
  EXPECT_EQ(read_bytes(path_of(1)), "state old");
  EXPECT_EQ(read_bytes(path_of(2)), "models old");
  EXPECT_EQ(read_bytes(path_of(3)), "key old");
  EXPECT_EQ(mode_of(path_of(3)), 0600u) << "a backup readable by others still gives an owner-only key";
}

TEST_F(NumberedSnapshots, KeyIsNeverWrittenWithLooserBits) {
  backups();
  std::vector<std::pair<files::FsOp, fs::path>> calls;
  files::ScopedFaultHook hook([&](files::FsOp op, const fs::path& p) {
    calls.emplace_back(op, p);
    return 0;
  });
  // No key file exists beforehand, so the mode checked below comes from the restore itself and not
  // from an earlier 0600 file.
  ASSERT_TRUE(restore_snapshot_file(path_of(3), "42", true).ok());
  // Written through an owner-only temporary file, never by a plain copy.
  for (const auto& [op, p] : calls) EXPECT_NE(op, files::FsOp::copy) << p;
  EXPECT_EQ(mode_of(path_of(3)), 0600u);
}

// Every copy is read before anything is written: a snapshot that lacks any one changes nothing.
TEST_F(NumberedSnapshots, MissingBackupFailsBeforeAnyChange) {
  for (int missing = 0; missing < 4; ++missing) {
    SCOPED_TRACE(path_of(missing).filename().string());
    current();
    backups();
    // The last round, where only the key's copy is gone, is the strictest: a restore that read and
    // wrote file by file would have changed the other three by then.
    fs::remove(path_of(missing).string() + ".bak.42");
    auto result = restore_legacy_configuration_snapshot(paths_, all(true));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "配置快照不完整，缺少 " + path_of(missing).string() + ".bak.42");
    EXPECT_EQ(read_bytes(path_of(0)), "codex now");
    EXPECT_EQ(read_bytes(path_of(1)), "state now");
    EXPECT_EQ(read_bytes(path_of(2)), "models now");
    EXPECT_EQ(read_bytes(path_of(3)), "key now");
    // The check alone reports the same error as the restore, so a caller can learn that a snapshot
    // is incomplete without starting one.
    auto checked = check_configuration_snapshot(paths_, all(true));
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), result.error());
  }
  // Puts back the copy removed in the last round, so that the check has a complete snapshot to
  // accept.
  backups();
  EXPECT_TRUE(check_configuration_snapshot(paths_, all(true)).ok());
}

// A state of an older version names its key file by no digest, so at no moment of a restore from a
// numbered snapshot may it stand beside a key file that is not its own; a state with a digest
// refuses any other key itself. Checked before every file operation that changes the disk.
TEST_F(NumberedSnapshots, ARestoreNeverLeavesAnOlderStateBesideAnotherKey) {
  // "own" is a marker for this test that names the key the state belongs to, so a mismatch can be
  // seen even in a state without keySha256.
  auto state_text = [&](const std::string& own_key, bool digest) {
    std::string text = "{\"keyPath\":\"" + path_of(3).string() + "\",\"own\":\"" + own_key + "\"";
    if (digest) text += ",\"keySha256\":\"" + core::sha256_hex(own_key) + "\"";
    return text + "}\n";
  };
  // Returns a description of a forbidden pair, or nothing. A missing state or key is no mismatch,
  // so a restore may pass through a moment in which one of them is absent.
  auto paired_wrongly = [&]() -> std::optional<std::string> {
    auto state = read_bytes(path_of(1));
    auto key = read_bytes(path_of(3));
    if (!state || !key) return std::nullopt;
    auto parsed = core::parse_json(*state);
    if (!parsed.ok() || parsed->contains("keySha256")) return std::nullopt;
    if ((*parsed)["own"] == *key) return std::nullopt;
    return *state + " beside " + *key;
  };
  // No single order of two plain writes suits all rows. Going back to an older state, writing the
  // state first would put sk-a's state beside sk-b; going away from one, writing the key first
  // would put sk-a beside sk-b's state. From older to older, either order does it.
  const struct {
    const char* name;
    bool older_in_snapshot, older_now;
  } cases[] = {
      {"back to an older state", true, false},
      {"away from an older state", false, true},
      {"from one older state to another", true, true},
      {"between states with digests", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_file(path_of(0), "codex now", 0644);
    // The second argument asks for a digest, so an older state is one written with false. The
    // current pair belongs to sk-b and the snapshot's pair to sk-a.
    put_file(path_of(1), state_text("sk-b", !c.older_now), 0644);
    put_file(path_of(2), "models now", 0644);
    put_file(path_of(3), "sk-b", 0600);
    put_file(path_of(0).string() + ".bak.42", "codex old", 0644);
    put_file(path_of(1).string() + ".bak.42", state_text("sk-a", !c.older_in_snapshot), 0644);
    put_file(path_of(2).string() + ".bak.42", "models old", 0644);
    put_file(path_of(3).string() + ".bak.42", "sk-a", 0600);
    std::vector<std::string> faults;
    {
      files::ScopedFaultHook hook([&](files::FsOp op, const fs::path&) {
        // Reads and listings change nothing, so whatever stands on disk then is still seen before
        // the next changing operation or by the check after the hook's scope.
        if (op == files::FsOp::read || op == files::FsOp::list) return 0;
        if (auto wrong = paired_wrongly()) faults.push_back(*wrong);
        return 0;
      });
      auto restored = restore_legacy_configuration_snapshot(paths_, all(true));
      ASSERT_TRUE(restored.ok()) << restored.error();
    }
    EXPECT_EQ(faults, std::vector<std::string>{});
    // The hook runs before operations, so the result of the last one is examined only here.
    EXPECT_FALSE(paired_wrongly());
    EXPECT_EQ(read_bytes(path_of(3)), "sk-a");
    EXPECT_EQ(read_bytes(path_of(1)), state_text("sk-a", !c.older_in_snapshot));
    EXPECT_EQ(read_bytes(path_of(0)), "codex old");
  }
}

TEST_F(NumberedSnapshots, FilesThatDidNotExistAreRemoved) {
  current();
  // models.json is already gone, so this also shows that removing an absent file succeeds.
  fs::remove(path_of(2));
  ASSERT_TRUE(restore_legacy_configuration_snapshot(paths_, all(false)).ok());
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(fs::exists(path_of(i))) << path_of(i);

  // A directory in the key's place cannot be removed as a file: the cleanup reports the failure
  // and leaves the directory there.
  fs::create_directories(path_of(3));
  auto result = restore_snapshot_file(path_of(3), "42", false);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("清理 " + path_of(3).string() + " 失败: ")) << result.error();
  EXPECT_TRUE(fs::is_directory(path_of(3)));
}

TEST_F(NumberedSnapshots, CopyFailureAndBadPaths) {
  backups();
  {
    // The state file is restored by a copy operation, which the key's restore must not use, so
    // this fault is tried on index 1.
    files::ScopedFaultHook hook([](files::FsOp op, const fs::path&) { return op == files::FsOp::copy ? ENOSPC : 0; });
    auto result = restore_snapshot_file(path_of(1), "42", true);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "恢复 " + path_of(1).string() + " 失败: No space left on device (os error 28)");
  }
  EXPECT_EQ(restore_snapshot_file("/", "42", true).error(), "无法确定备份目录: /");
  EXPECT_EQ(restore_snapshot_file("/a/..", "42", true).error(), "备份文件名无效: /a/..");
}

// Links at the program's three files, to files outside and to a FIFO: the restore writes or
// removes the links themselves and leaves what they lead to as it was.
TEST_F(NumberedSnapshots, LinksAtTheProgramsFilesAreRestoredOverOrRemovedThemselves) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  ASSERT_EQ(::mkfifo((outside / "fifo").c_str(), 0600), 0);
  for (bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "restored" : "removed");
    current();
    backups();
    for (int i = 1; i < 4; ++i) {
      // models.json leads to the FIFO and the other two to regular files. A restore that followed
      // the links would overwrite the outside files or could block on the FIFO.
      const fs::path end = i == 2 ? outside / "fifo" : outside / std::to_string(i);
      if (i != 2) put_file(end, "outside " + std::to_string(i), 0644);
      fs::remove(path_of(i));
      fs::create_symlink(end, path_of(i));
    }
    ASSERT_TRUE(restore_legacy_configuration_snapshot(paths_, all(existed)).ok());
    for (int i = 1; i < 4; ++i) {
      // Both checks are needed: fs::exists follows links, so a link left dangling would look like
      // a removed file.
      EXPECT_FALSE(fs::is_symlink(path_of(i))) << path_of(i);
      EXPECT_EQ(fs::exists(path_of(i)), existed) << path_of(i);
    }
    if (existed) {
      EXPECT_EQ(read_bytes(path_of(1)), "state old");
    }
    EXPECT_EQ(read_bytes(outside / "1"), "outside 1");
    EXPECT_EQ(read_bytes(outside / "3"), "outside 3");
    EXPECT_EQ(fs::status(outside / "fifo").type(), fs::file_type::fifo);
  }
  // config.toml linked to the FIFO: refused, and the link and the FIFO stay.
  backups();
  fs::remove(path_of(0));
  fs::create_symlink(outside / "fifo", path_of(0));
  for (bool existed : {true, false}) {
    // The last argument lets config.toml be handled through its link, so here the type of the
    // link's end matters, for a removal as much as for a restore.
    auto result = restore_snapshot_file(path_of(0), "42", existed, true);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), (existed ? "恢复 " : "清理 ") + path_of(0).string() + " 失败: not a regular file");
    EXPECT_TRUE(fs::is_symlink(path_of(0)));
    EXPECT_EQ(fs::status(outside / "fifo").type(), fs::file_type::fifo);
  }
}

TEST_F(NumberedSnapshots, RestoreThroughALinkedCodexConfigKeepsTheLink) {
  fs::path real = dir_ / "dotfiles/config.toml";
  put_file(real, "codex now", 0600);
  fs::create_directories(path_of(0).parent_path());
  fs::create_symlink(real, path_of(0));
  // The copy lies beside the link and not beside the real file, because its name is built from the
  // managed path before the link is followed.
  put_file(path_of(0).string() + ".bak.42", "codex old", 0600);
  ASSERT_TRUE(restore_snapshot_file(path_of(0), "42", true, true).ok());
  EXPECT_TRUE(fs::is_symlink(path_of(0)));
  EXPECT_EQ(read_bytes(real), "codex old");
}

}  // namespace
}  // namespace tessaly::transaction
