/*
 * Checks how an account snapshot is built, saved and read back, with a fake secret store and a
 * temporary runtime folder. Saving puts the snapshot's JSON into a store item and then writes
 * account-snapshot.json, an envelope that names the item's slot. Reading goes from that file to
 * the item, though some other file forms are accepted too. The slot is derived from the folder's
 * path, so repeated saves to one folder replace the same item.
 */
#include "account/account_snapshot.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/ids.hpp"
#include "fakes/fake_secret_backend.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/test_files.hpp"

namespace tessaly::account {
namespace {

namespace fs = std::filesystem;

AccountSnapshotV1 sample(std::optional<AccountUsageV1> usage = std::nullopt) {
  AccountProfileV1 profile;
  profile.name = "Ana";
  profile.plan_type = "pro";
  profile.account_id = "acct";
  // Set so that the tests can prove that build_snapshot leaves it out; the expiry must not reach
  // the stored item.
  profile.token_expires_at = "2030-01-01T00:00:00Z";
  return build_snapshot(profile, usage, "2026-01-02T03:04:05Z");
}

std::string envelope(const std::string& kind, const std::string& storage, const std::string& slot,
                     const std::string& payload_json) {
  // Nothing is escaped, and payload_json goes in as raw JSON: pass null, or a string with its own
  // quotes.
  return R"({"schemaVersion":1,"kind":")" + kind + R"(","storage":")" + storage + R"(","slot":")" + slot +
         R"(","payload":)" + payload_json + "}";
}

TEST(BuildSnapshot, CopiesFourProfileFieldsAndNoExpiry) {
  EXPECT_EQ(core::to_compact(sample().to_json()),
            R"({"schemaVersion":1,"importedAt":"2026-01-02T03:04:05Z","email":null,"name":"Ana","planType":"pro",)"
            R"("accountId":"acct","usage":null})");
}

TEST(SnapshotStore, PersistsBehindTheEnvelopeAndReadsBack) {
  fakes::TempDir dir;
  fakes::FakeSecretBackend store;
  // None of these folders exists yet, so saving has to create them. The slot hashes the path as it
  // stands, space included.
  fs::path runtime = dir / "Library" / "Application Support" / "Tessaly" / "runtime";
  AccountUsageV1 usage;
  usage.fetched_at = "2026-01-02T03:04:00Z";
  usage.primary_window = UsageWindowV1{43, 18000, 60, std::nullopt};
  ASSERT_TRUE(persist_snapshot(runtime, sample(usage), store).ok());

  const std::string slot = "account-snapshot-" + core::sha256_hex(runtime.string());
  EXPECT_EQ(snapshot_slot(runtime), slot);
  EXPECT_EQ(fakes::read_file(runtime / "account-snapshot.json"),
            "{\n  \"schemaVersion\": 1,\n  \"kind\": \"codexAccountSnapshot\",\n  \"storage\": \"keychain\",\n"
            "  \"slot\": \"" +
                slot + "\",\n  \"payload\": null\n}\n");
  const std::string stored = store.items[{"tessaly", slot}];
  EXPECT_EQ(stored, core::to_compact(sample(usage).to_json()));
  EXPECT_EQ(stored.find("token"), std::string::npos);

  auto back = read_snapshot(runtime, store);
  ASSERT_TRUE(back);
  EXPECT_EQ(core::to_compact(back->to_json()), stored);
  // Two runtime folders must not share an item, or one would overwrite the other's snapshot.
  EXPECT_NE(snapshot_slot(dir / "other"), slot);
}

TEST(SnapshotStore, FailuresKeepWhatWasThere) {
  fakes::TempDir dir;
  fakes::FakeSecretBackend store;
  ASSERT_TRUE(persist_snapshot(dir.path(), sample(), store).ok());
  const std::string before = fakes::read_file(dir / "account-snapshot.json");
  // An item exists by now, so the second save is an update, and its failure must come before the
  // envelope is touched.
  store.fail_update = platform::SecretStatus::Io;
  auto r = persist_snapshot(dir.path(), sample(), store);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "加密账号快照失败: Keychain write failed: I/O error.");
  EXPECT_EQ(fakes::read_file(dir / "account-snapshot.json"), before);

  store.fail_update.reset();
  // A regular file stands where the runtime folder should be, so the envelope cannot be written
  // under it. The check below takes just the start of the message, as the rest depends on the
  // cause.
  fakes::write_file(dir / "file", "x");
  auto blocked = persist_snapshot(dir / "file", sample(), store);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().rfind("保存账号快照失败: ", 0), 0u) << blocked.error();
}

TEST(ReadSnapshot, ItsOwnReadingRules) {
  fakes::TempDir dir;
  fakes::FakeSecretBackend store;
  const std::string json = core::to_compact(sample().to_json());
  store.items[{"tessaly", "slot-a"}] = json;
  store.items[{"tessaly", "slot-v7"}] = R"({"schemaVersion":7,"importedAt":"t"})";
  store.items[{"tessaly", "slot-v300"}] = R"({"schemaVersion":300,"importedAt":"t"})";
  // Usage that cannot be read makes the whole snapshot unreadable; it is not simply dropped.
  store.items[{"tessaly", "slot-bad-usage"}] =
      R"({"schemaVersion":1,"importedAt":"t","usage":{"allowed":true,"limitReached":false}})";
  const std::string b64 = core::base64_encode(json);
  struct Case {
    const char* why;
    std::string file;
    bool found;
  };
  // The envelope's own version is not checked (9 passes), but its kind is. With keychain storage
  // the payload is still looked at: one that is not Base64 spoils the read though the item exists.
  // Plain and empty storage decode the payload itself and do not need the slot. Of the stored
  // snapshot versions, 7 passes and 300 does not.
  const Case cases[] = {
      {"keychain envelope", envelope("codexAccountSnapshot", "keychain", "slot-a", "null"), true},
      {"payload absent", R"({"schemaVersion":9,"kind":"codexAccountSnapshot","storage":"keychain","slot":"slot-a"})",
       true},
      {"keychain with a payload that is not Base64", envelope("codexAccountSnapshot", "keychain", "slot-a", "\"%%%\""),
       false},
      {"item missing", envelope("codexAccountSnapshot", "keychain", "slot-none", "null"), false},
      {"plain with the Base64 payload", envelope("codexAccountSnapshot", "plain", "x", "\"" + b64 + "\""), true},
      {"empty storage with the payload", envelope("codexAccountSnapshot", "", "x", "\"" + b64 + "\""), true},
      {"plain with an empty payload", envelope("codexAccountSnapshot", "plain", "x", "\"\""), false},
      {"dpapi", envelope("codexAccountSnapshot", "dpapi", "x", "\"" + b64 + "\""), false},
      {"unknown storage", envelope("codexAccountSnapshot", "vault", "slot-a", "null"), false},
      {"a session envelope is not followed", envelope("platformSession", "keychain", "slot-a", "null"), false},
      {"a snapshot in the clear", json, true},
      {"stored version 7", envelope("codexAccountSnapshot", "keychain", "slot-v7", "null"), true},
      {"stored version 300", envelope("codexAccountSnapshot", "keychain", "slot-v300", "null"), false},
      {"usage without fetchedAt", envelope("codexAccountSnapshot", "keychain", "slot-bad-usage", "null"), false},
      {"garbage", "not json", false},
  };
  for (const auto& c : cases) {
    fakes::write_file(dir / "account-snapshot.json", c.file);
    EXPECT_EQ(read_snapshot(dir.path(), store).has_value(), c.found) << c.why;
  }
  fs::remove(dir / "account-snapshot.json");
  EXPECT_FALSE(read_snapshot(dir.path(), store));
}

TEST(ReadSnapshot, AFailedEnvelopeWriteStillLeadsToTheNewItem) {
  fakes::TempDir dir;
  fakes::FakeSecretBackend store;
  ASSERT_TRUE(persist_snapshot(dir.path(), sample(), store).ok());
  // The envelope file cannot be replaced (its name is now a non-empty directory): the item is.
  fs::path runtime = dir.path();
  AccountSnapshotV1 newer = sample();
  // The date tells the new item from the old one, as the two snapshots are otherwise equal.
  newer.imported_at = "2027-01-01T00:00:00Z";
  // Kept so that the old envelope can be put back after the failed save: it names the slot, which
  // has not changed, and so leads to the newer item.
  const std::string envelope_text = fakes::read_file(runtime / "account-snapshot.json");
  fs::remove(runtime / "account-snapshot.json");
  fs::create_directories(runtime / "account-snapshot.json" / "x");
  ASSERT_FALSE(persist_snapshot(runtime, newer, store).ok());
  fs::remove_all(runtime / "account-snapshot.json");
  fakes::write_file(runtime / "account-snapshot.json", envelope_text);
  auto back = read_snapshot(runtime, store);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->imported_at, "2027-01-01T00:00:00Z");
}

}  // namespace
}  // namespace tessaly::account
