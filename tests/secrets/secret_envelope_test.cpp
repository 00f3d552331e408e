/*
 * Covers secrets that are split in two: the bytes go to a secret store under a slot, and a small
 * JSON envelope on disk records where they went. store_enveloped_secret writes the item first and
 * the file second, so the failure tests look at what is left behind when either step fails. The
 * other tests take the pieces alone: deriving a slot from a path, parsing envelope text and
 * reading an envelope file.
 */
#include "secrets/secret_envelope.hpp"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "core/ids.hpp"
#include "fakes/fake_secret_backend.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/test_files.hpp"

namespace tessaly::secrets {
namespace {

namespace fs = std::filesystem;

// The texts are error prefixes in the order of the steps: storing the item, creating the
// directory, saving the file.
constexpr EnvelopeWriteTexts kTexts{"加密失败: ", "", "保存失败: "};

TEST(EnvelopeSlot, IsThePrefixAndTheDigestOfThePathText) {
  fs::path runtime = "/home/ana/Library/Application Support/Tessaly/runtime";
  std::string slot = envelope_slot(kSlotPrefixPlatformSession, runtime);
  EXPECT_EQ(slot, "platform-session-" + core::sha256_hex(runtime.string()));
  // 17 characters of prefix plus 64 hex digits of SHA-256 make 81, whatever the length of the
  // path.
  EXPECT_EQ(slot.size(), 81u);
  EXPECT_EQ(envelope_slot(kSlotPrefixPlatformSession, runtime), slot);
  EXPECT_NE(envelope_slot(kSlotPrefixPlatformSession, "/home/bo/Library/Application Support/Tessaly/runtime"), slot);
  EXPECT_EQ(envelope_slot(kSlotPrefixAccountSnapshot, runtime).substr(0, 17), "account-snapshot-");
  // Invalid UTF-8 is hashed as U+FFFD.
  EXPECT_EQ(envelope_slot("p-", fs::path("/home/\xff/r")), "p-" + core::sha256_hex("/home/\xEF\xBF\xBD/r"));
}

TEST(StoreEnvelopedSecret, WritesTheItemThenTheExactEnvelope) {
  fakes::TempDir dir;
  fakes::FakeSecretBackend store;
  // Nothing here makes the runtime directory, so the call has to create it before it can write the
  // envelope.
  fs::path file = dir / "runtime" / "account-snapshot.json";
  ASSERT_TRUE(
      store_enveloped_secret(file, kEnvelopeKindAccountSnapshot, "account-snapshot-ab", "{\"a\":1}", kTexts, store)
          .ok());
  // The secret itself is not in the file: payload is null because the store holds the bytes under
  // the slot. Indentation, key order and the final newline are all part of the comparison.
  const std::string expected =
      "{\n"
      "  \"schemaVersion\": 1,\n"
      "  \"kind\": \"codexAccountSnapshot\",\n"
      "  \"storage\": \"keychain\",\n"
      "  \"slot\": \"account-snapshot-ab\",\n"
      "  \"payload\": null\n"
      "}\n";
  EXPECT_EQ(fakes::read_file(file), expected);
  EXPECT_EQ((store.items[{"tessaly", "account-snapshot-ab"}]), "{\"a\":1}");

  // A second secret for the same slot replaces the item and leaves the same bytes on disk.
  ASSERT_TRUE(
      store_enveloped_secret(file, kEnvelopeKindAccountSnapshot, "account-snapshot-ab", "two", kTexts, store).ok());
  EXPECT_EQ(fakes::read_file(file), expected);
  EXPECT_EQ(store.items.size(), 1u);
  EXPECT_EQ((store.items[{"tessaly", "account-snapshot-ab"}]), "two");
}

TEST(StoreEnvelopedSecret, AStoreFailureWritesNoFile) {
  fakes::TempDir dir;
  fakes::FakeSecretBackend store;
  // The add fails first, so the file step is not reached and no envelope points at an item that
  // was not stored.
  store.fail_add = platform::SecretStatus::Io;
  fs::path file = dir / "e.json";
  auto r = store_enveloped_secret(file, kEnvelopeKindPlatformSession, "s", "x", kTexts, store);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "加密失败: Keychain write failed: I/O error.");
  EXPECT_FALSE(fs::exists(file));
  // The planned add failure is still set on this store, yet the error names the slot, which shows
  // that the blank check comes before the add.
  auto blank = store_enveloped_secret(file, kEnvelopeKindPlatformSession, " ", "x", kTexts, store);
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error(), "加密失败: Secret slot is empty");
}

TEST(StoreEnvelopedSecret, AFileFailureKeepsTheNewItemAndTheOldEnvelope) {
  fakes::TempDir dir;
  fakes::FakeSecretBackend store;
  fs::path runtime = dir / "runtime";
  fs::path file = runtime / "platform-session.json";
  ASSERT_TRUE(store_enveloped_secret(file, kEnvelopeKindPlatformSession, "s", "old", kTexts, store).ok());
  std::string before = fakes::read_file(file);
  // Mode 0500 still lets the directory be listed and entered but not changed, so saving a new
  // envelope in it fails for an ordinary user.
  ASSERT_EQ(::chmod(runtime.c_str(), 0500), 0);
  if (::geteuid() == 0) {
    ::chmod(runtime.c_str(), 0700);
    // Root ignores permissions: make the target a directory the rename cannot replace instead.
    fs::path blocked = dir / "blocked" / "platform-session.json";
    // A file cannot be renamed over a directory, and the child x also keeps the target from being
    // an empty one.
    fs::create_directories(blocked / "x");
    auto r = store_enveloped_secret(blocked, kEnvelopeKindPlatformSession, "s", "new", kTexts, store);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("保存失败: ", 0), 0u) << r.error();
  } else {
    // The mode is put back before the assertions, because a failing ASSERT returns at once and
    // would leave a directory that cannot be cleaned up.
    auto r = store_enveloped_secret(file, kEnvelopeKindPlatformSession, "s", "new", kTexts, store);
    ::chmod(runtime.c_str(), 0700);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("保存失败: ", 0), 0u) << r.error();
  }
  // The item is not rolled back when the file step fails. The old envelope names the same slot s,
  // so reading through it now gives the new secret.
  EXPECT_EQ(fakes::read_file(file), before);
  EXPECT_EQ((store.items[{"tessaly", "s"}]), "new");
}

TEST(StoreEnvelopedSecret, CreatesTheDirectoryWithItsOwnText) {
  fakes::TempDir dir;
  fakes::FakeSecretBackend store;
  EnvelopeWriteTexts texts{"加密失败: ", "创建运行目录失败: ", "保存失败: "};
  ASSERT_TRUE(
      store_enveloped_secret(dir / "a" / "b" / "e.json", kEnvelopeKindPlatformSession, "s", "x", texts, store).ok());
  EXPECT_TRUE(fs::is_regular_file(dir / "a" / "b" / "e.json"));
  // A regular file where a parent directory is needed makes the directory step fail after the item
  // was stored. Its own prefix tells this apart from a failed save.
  fakes::write_file(dir / "file", "x");
  auto r =
      store_enveloped_secret(dir / "file" / "sub" / "e.json", kEnvelopeKindPlatformSession, "s", "x", texts, store);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 matches only at the start, so the system's own text after the prefix is
  // left open.
  EXPECT_EQ(r.error().rfind("创建运行目录失败: ", 0), 0u) << r.error();
}

TEST(ParseEnvelope, FollowsTheCommonReadingRules) {
  struct Case {
    const char* text;
    bool ok;
    const char* why;
  };
  // The version has to be an integer that fits 0 to 255: 255 passes, while 256, -1 and 1.0 are
  // refused. The payload may be absent or null, unknown keys are skipped, and a repeated known key
  // is an error.
  const Case cases[] = {
      {R"({"schemaVersion":1,"kind":"k","storage":"keychain","slot":"s","payload":null})", true, "as written"},
      {R"({"schemaVersion":2,"kind":"k","storage":"keychain","slot":"s"})", true, "payload absent, version 2"},
      {R"({"schemaVersion":255,"kind":"k","storage":"","slot":"","payload":"eA==","x":[1]})", true, "unknown key"},
      {R"({"kind":"k","storage":"keychain","slot":"s"})", false, "no schemaVersion"},
      {R"({"schemaVersion":256,"kind":"k","storage":"keychain","slot":"s"})", false, "version too large"},
      {R"({"schemaVersion":-1,"kind":"k","storage":"keychain","slot":"s"})", false, "negative version"},
      {R"({"schemaVersion":1.0,"kind":"k","storage":"keychain","slot":"s"})", false, "fractional version"},
      {R"({"schemaVersion":"1","kind":"k","storage":"keychain","slot":"s"})", false, "text version"},
      {R"({"schemaVersion":1,"storage":"keychain","slot":"s"})", false, "no kind"},
      {R"({"schemaVersion":1,"kind":"k","slot":"s"})", false, "no storage"},
      {R"({"schemaVersion":1,"kind":"k","storage":"keychain"})", false, "no slot"},
      {R"({"schemaVersion":1,"kind":"k","storage":"keychain","slot":7})", false, "slot a number"},
      {R"({"schemaVersion":1,"kind":"k","storage":"keychain","slot":"s","payload":1})", false, "payload a number"},
      {R"({"schemaVersion":1,"kind":"k","kind":"k","storage":"keychain","slot":"s"})", false, "key twice"},
      {R"([1])", false, "not an object"},
      {R"({"schemaVersion":1,"kind":"k","storage":"keychain","slot":"s"} x)", false, "trailing garbage"},
  };
  for (const auto& c : cases) {
    auto r = parse_envelope(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.why;
  }
  // Distinct values show that each field lands in its own member. The payload comes back as the
  // text in the file, not decoded, and version 7 is passed on without judgement.
  auto full = parse_envelope(R"({"schemaVersion":7,"kind":"k","storage":"plain","slot":"s","payload":"eA=="})");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->schema_version, 7);
  EXPECT_EQ(full->kind, "k");
  EXPECT_EQ(full->storage, "plain");
  EXPECT_EQ(full->slot, "s");
  EXPECT_EQ(full->payload, "eA==");
}

TEST(ReadEnvelopeFile, ReadsRegularFilesOnly) {
  fakes::TempDir dir;
  fakes::write_file(dir / "f", "bytes");
  EXPECT_EQ(read_envelope_file(dir / "f"), "bytes");
  EXPECT_FALSE(read_envelope_file(dir / "missing").has_value());
  EXPECT_FALSE(read_envelope_file(dir.path()).has_value());
  // A plain blocking open of a pipe for reading waits for a writer, and none comes here, so such a
  // reader would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_FALSE(read_envelope_file(dir / "pipe").has_value()) << "a pipe is no file and must not block";
}

}  // namespace
}  // namespace tessaly::secrets
