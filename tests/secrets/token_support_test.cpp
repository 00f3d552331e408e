/*
 * Tests the path from Tessaly's saved state to the bearer for the gateway.
 * parse_token_helper_state picks a few fields out of the state text, gateway_bearer_from_fields
 * turns mode, key path, storage kind and an optional digest into a bearer, and
 * gateway_bearer_from_config starts from the state file and asks a callback for the provider's
 * base URL when there is a key to hand out. The result is an error, a bearer, or success without a
 * bearer for token mode none. The remaining tests cover protecting the gateway key, the key file
 * digest and the named secrets.
 */
#include "secrets/token_support.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/ids.hpp"
#include "fakes/fake_secret_backend.hpp"
#include "platform/linux/file_secret_backend.hpp"

namespace tessaly::secrets {
namespace {

namespace fs = std::filesystem;
using platform::SecretStatus;

// Owns one fresh directory under /tmp and removes it with its contents at the end of the test.
// Keep one object per directory: a copy would remove the directory while the other object still
// uses it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters, so the template has to be a
    // writable array and not a pointer to a literal.
    char tmpl[] = "/tmp/tessaly-token-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
  // before the path is returned. An existing file of that name is replaced, and binary mode keeps
  // the bytes as given.
  fs::path write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path_ / name, std::ios::binary) << bytes;
    return path_ / name;
  }

 private:
  fs::path path_;
};

TEST(ProtectGatewaySecret, KeepsTheKeyBytesAndRefusesBlankKeys) {
  for (const char* blank : {"", " ", "\t\n", "\xE3\x80\x80" /* ideographic space */}) {
    auto r = protect_gateway_secret(blank);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Gateway key is empty");
  }
  // White space around a key that is not blank is kept when protecting. It is trimmed only later,
  // when gateway_bearer_from_fields reads the key file.
  auto r = protect_gateway_secret(" sk-1 ");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->bytes, " sk-1 ");
  EXPECT_EQ(r->storage, "plain");
}

// Token mode x storage kind, against one key file holding the key with white space around it.
TEST(GatewayBearerFromFields, ModeAndKindTable) {
  TempDir dir;
  const std::string key = dir.write("router-key.secret", "  sk-live\n").string();
  struct Case {
    const char* mode;
    std::optional<std::string> path;
    std::optional<std::string> storage;
    std::optional<std::string> bearer;  // expected bearer when ok
    const char* error;                  // expected error, or nullptr for success
  };
  // An absent or empty kind counts as plain, and dpapi is read the same way here, although
  // unprotect_named_bytes refuses it. Mode and kind are matched by exact spelling, so Static and
  // Plain are errors. Mode none is settled before the other fields matter: even the kind keychain
  // gives success without a bearer.
  const Case cases[] = {
      {"static", key, std::nullopt, "sk-live", nullptr},
      {"static", key, "", "sk-live", nullptr},
      {"static", key, "plain", "sk-live", nullptr},
      {"static", key, "dpapi", "sk-live", nullptr},
      {"static", key, "keychain", std::nullopt, "Unsupported secret storage: keychain"},
      {"static", key, "Plain", std::nullopt, "Unsupported secret storage: Plain"},
      {"static", std::nullopt, "plain", std::nullopt, "Missing keyPath in Tessaly state"},
      {"none", key, "keychain", std::nullopt, nullptr},
      {"none", std::nullopt, std::nullopt, std::nullopt, nullptr},
      {"Static", key, "plain", std::nullopt, "Unsupported token mode: Static"},
      {"", key, "plain", std::nullopt, "Unsupported token mode: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " / " + c.storage.value_or("(absent)"));
    auto r = gateway_bearer_from_fields(c.mode, c.path, c.storage);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      // Both sides are optionals, so for mode none this checks that there is no bearer at all, not
      // an empty one.
      EXPECT_EQ(*r, c.bearer);
    }
  }
}

TEST(GatewayBearerFromFields, KeyFileContents) {
  TempDir dir;
  struct Case {
    std::string bytes;
    const char* want;        // bearer, or nullptr
    const char* error_head;  // error prefix, or nullptr
  };
  // White space is trimmed at both ends by Unicode rules, and a file with nothing else counts as
  // empty. The bytes have to be valid UTF-8: 0xFF never occurs in it, and E4 B8 lacks the third
  // byte that its lead byte calls for.
  const Case cases[] = {
      {"sk-1", "sk-1", nullptr},
      {"sk-1\r\n", "sk-1", nullptr},
      {"\xE3\x80\x80sk-\xE4\xB8\xAD\xE2\x80\x83", "sk-\xE4\xB8\xAD", nullptr},  // Unicode spaces trimmed
      {" \t\n", nullptr, "Gateway secret is empty"},
      {"", nullptr, "Gateway secret is empty"},
      {"sk-\xff", nullptr, "Decode gateway secret: "},
      {"sk-\xE4\xB8", nullptr, "Decode gateway secret: "},  // truncated sequence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The same name is used each time, so every case replaces the key file of the one before.
    auto path = dir.write("key", c.bytes).string();
    auto r = gateway_bearer_from_fields("static", path, "plain");
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error();
      // The fallback turns a success without a bearer into a readable mismatch, where reading the
      // empty optional would be undefined.
      EXPECT_EQ(r->value_or("(none)"), c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().rfind(c.error_head, 0), 0u) << r.error();
    }
  }
}

// The key file is read before the storage kind is judged. Otherwise keychain and unknown would end
// in the unsupported storage error instead.
TEST(GatewayBearerFromFields, MissingKeyFileIsAReadErrorWhateverTheKind) {
  TempDir dir;
  for (const char* kind : {"plain", "keychain", "unknown"}) {
    auto r = gateway_bearer_from_fields("static", (dir.path() / "absent").string(), std::string(kind));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Read gateway secret: No such file or directory") << kind;
  }
}

// With the state's digest, only the key file it names gives a bearer.
TEST(GatewayBearerFromFields, AKeyFileTheStateDoesNotNameGivesNone) {
  TempDir dir;
  const std::string key = dir.write("router-key.secret", "sk-b\n").string();
  // The digest covers the raw file bytes, newline included, while the bearer is trimmed: the
  // digest of "sk-b\n" matches and the bearer is sk-b.
  auto named = gateway_bearer_from_fields("static", key, "plain", key_file_digest("sk-b\n"));
  ASSERT_TRUE(named.ok()) << named.error();
  EXPECT_EQ(named->value_or(""), "sk-b");
  // Refused in turn are the digest of another key, the digest of the trimmed key, and an empty
  // digest, which is compared like any other and does not count as absent.
  for (const std::string& digest : {key_file_digest("sk-a\n"), key_file_digest("sk-b"), std::string()}) {
    auto other = gateway_bearer_from_fields("static", key, "plain", digest);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error(), "Gateway secret does not belong to Tessaly state");
  }
  // Mode none hands out no key, so a digest that does not match the file is no error.
  auto no_key_needed = gateway_bearer_from_fields("none", key, std::nullopt, key_file_digest("sk-a\n"));
  ASSERT_TRUE(no_key_needed.ok());
  EXPECT_FALSE(no_key_needed->has_value());
}

// The helper's own SHA-256 against the crypto library's, over the lengths at which the padding
// changes (55, 56 and 64 bytes) and a key longer than one block.
TEST(KeyFileDigest, IsTheSha256OfTheBytes) {
  EXPECT_EQ(key_file_digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(key_file_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Padding needs one marker byte and eight length bytes. 55 + 9 = 64 just fills one block, while
  // 56 spills into a second; 119 and 120 do the same at the next block edge.
  for (std::size_t size : {1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 1000u, 16384u}) {
    std::string bytes;
    // The factor 131 is odd, so the low byte runs through all 256 values before it repeats: 7,
    // 138, 13 and so on. High bytes are covered, and misplaced bytes or blocks are likely to show.
    for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>((i * 131 + 7) & 0xff));
    EXPECT_EQ(key_file_digest(bytes), core::sha256_hex(bytes)) << size;
  }
}

TEST(ParseTokenHelperState, ReadsTheServiceAndTheKeyDigest) {
  // The keySha256 inside x must be neither taken for the top-level one nor refused for being a
  // number.
  auto r = parse_token_helper_state(
      R"({"tokenMode":"static","gatewayBaseUrl":"http://h/v1","x":{"keySha256":1},"keySha256":"ab","keyPath":null})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->gateway_base_url, "http://h/v1");
  EXPECT_EQ(r->key_sha256, "ab");
  // State without these two keys still parses, and the fields stay empty so that a caller can tell
  // absent from set.
  auto older = parse_token_helper_state(R"({"tokenMode":"none"})");
  ASSERT_TRUE(older.ok()) << older.error();
  EXPECT_FALSE(older->gateway_base_url);
  EXPECT_FALSE(older->key_sha256);
  for (const char* refused : {R"({"tokenMode":"none","keySha256":"a","keySha256":"b"})",
                              R"({"tokenMode":"none","gatewayBaseUrl":["http://h/v1"]})"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(parse_token_helper_state(refused).ok());
  }
}

TEST(ParseTokenHelperState, ReadsOnlyItsThreeKeys) {
  struct Case {
    const char* text;
    const char* mode;        // expected tokenMode, or nullptr when the text must be refused
    const char* key_path;    // expected keyPath, nullptr = none
    const char* error_part;  // text the refusal must contain
  };
  // For the optional fields null means absent, but tokenMode has to be a string. A key that is
  // used may occur once only, and a first null counts as an occurrence. After the object only
  // white space may follow.
  const Case cases[] = {
      // A whole install state, with keys of every type that are not looked at.
      {R"({"version":"0.9.16","providerId":"tessaly_router","model":"m","gatewayBaseUrl":"http://h/v1",
          "tokenMode":"static","wireApi":"responses","availableModels":["m"],"modelInputModalities":{"m":["text"]},
          "keyPath":"/k","secretStorage":"plain","installedAt":"1"})",
       "static", "/k", nullptr},
      {R"({"tokenMode":"none"})", "none", nullptr, nullptr},
      {"{\"tokenMode\":\"none\",\"keyPath\":null,\"secretStorage\":null} \r\n\t", "none", nullptr, nullptr},
      // Keys this view does not use may repeat or nest the names of its own.
      {R"({"tokenMode":"static","x":1,"x":{"tokenMode":5,"a":1,"a":2},"y":[{"keyPath":1}]})", "static", nullptr,
       nullptr},
      {R"({"keyPath":"/k"})", nullptr, nullptr, "missing field `tokenMode`"},
      {R"({"tokenMode":null})", nullptr, nullptr, "tokenMode"},
      {R"({"tokenMode":"static","keyPath":7})", nullptr, nullptr, "keyPath"},
      {R"({"tokenMode":"static","secretStorage":{"k":"v"}})", nullptr, nullptr, "secretStorage"},
      {R"({"tokenMode":["static"]})", nullptr, nullptr, "tokenMode"},
      {R"({"tokenMode":"static","tokenMode":"none"})", nullptr, nullptr, "duplicate field `tokenMode`"},
      {R"({"tokenMode":"static","keyPath":null,"keyPath":"/k"})", nullptr, nullptr, "duplicate field `keyPath`"},
      {R"({"tokenMode":"none"} x)", nullptr, nullptr, "parse error"},
      {R"({"tokenMode":"none"}{})", nullptr, nullptr, "parse error"},
      {R"(["none"])", nullptr, nullptr, "expected struct"},
      {R"("none")", nullptr, nullptr, "expected struct"},
      {"", nullptr, nullptr, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_token_helper_state(c.text);
    if (c.mode) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->token_mode, c.mode);
      // A null pointer must not reach the std::string constructor, so it is mapped to an empty
      // optional first.
      EXPECT_EQ(r->key_path, c.key_path ? std::optional<std::string>(c.key_path) : std::nullopt);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
}

TEST(GatewayBearerFromConfig, PrefixesTheReadAndParseFailures) {
  TempDir dir;
  // Passed where no key can be handed out, so being called at all is a failure. ADD_FAILURE does
  // not leave the function, which is why a value is still returned.
  const ProviderBaseUrl never = []() -> core::Result<std::optional<std::string>> {
    ADD_FAILURE() << "config.toml read without a key to hand out";
    return std::optional<std::string>();
  };
  auto missing = gateway_bearer_from_config(dir.path() / "config.json", std::nullopt, never);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Read Tessaly state: No such file or directory");

  // The byte 0xFF makes the text invalid UTF-8. That is reported under the read prefix, before any
  // parsing.
  auto bad_utf8 =
      gateway_bearer_from_config(dir.write("bad.json", "{\"tokenMode\":\"none\",\"x\":\"\xff\"}"), std::nullopt, never);
  ASSERT_FALSE(bad_utf8.ok());
  EXPECT_EQ(bad_utf8.error().rfind("Read Tessaly state: ", 0), 0u);

  auto unparsed = gateway_bearer_from_config(dir.write("c.json", "{}"), std::nullopt, never);
  ASSERT_FALSE(unparsed.ok());
  EXPECT_EQ(unparsed.error(), "Parse Tessaly state: missing field `tokenMode`");

  // Mode none gives success without a bearer, and the callback stays unused here too.
  auto none = gateway_bearer_from_config(dir.write("none.json", R"({"tokenMode":"none"})"), std::nullopt, never);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());

  const auto key = dir.write("router-key.secret", "sk-9");
  // The path is pasted into the JSON without escaping, which works because the temporary path has
  // no quotes or backslashes.
  const auto state = dir.write(
      "ok.json", R"({"tokenMode":"static","gatewayBaseUrl":"http://h/v1","keyPath":")" + key.string() + R"("})");
  auto ok = gateway_bearer_from_config(state, std::nullopt, [] {
    return core::Result<std::optional<std::string>>(std::optional<std::string>("http://h/v1/"));
  });
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->value_or(""), "sk-9");
  // What keeps the entry Codex reads from being known is the failure, and no key goes.
  auto unread = gateway_bearer_from_config(
      state, std::nullopt, [] { return core::Result<std::optional<std::string>>(core::err("Read Codex config: x")); });
  ASSERT_FALSE(unread.ok());
  // The callback's error comes through word for word, without the prefixes used for the state
  // file.
  EXPECT_EQ(unread.error(), "Read Codex config: x");
}

TEST(NamedSecrets, StoringTwiceKeepsOneItemWithTheSecondValue) {
  fakes::FakeSecretBackend store;
  auto first = protect_named_bytes("platform-session-ab", "one", store);
  ASSERT_TRUE(first.ok()) << first.error();
  // The returned bytes are empty because the secret now lives in the store. The caller hands these
  // bytes and the kind back to unprotect_named_bytes, as done below.
  EXPECT_EQ(first->bytes, "");
  EXPECT_EQ(first->storage, "keychain");
  ASSERT_TRUE(protect_named_bytes("platform-session-ab", "two", store).ok());

  EXPECT_EQ(store.items.size(), 1u);
  EXPECT_EQ((store.items[{"tessaly", "platform-session-ab"}]), "two");
  EXPECT_EQ(store.adds, 2);
  EXPECT_EQ(store.updates, 1);
  auto back = unprotect_named_bytes("platform-session-ab", "", "keychain", store);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "two");
}

TEST(NamedSecrets, FailuresGiveTheKeychainTexts) {
  {
    fakes::FakeSecretBackend store;
    for (const char* slot : {"", "  ", "\xE3\x80\x80"}) {
      auto r = protect_named_bytes(slot, "x", store);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "Secret slot is empty");
    }
    // No add was tried for any of the blank slots, so the refusal comes ahead of the store.
    EXPECT_EQ(store.adds, 0);
  }
  {
    fakes::FakeSecretBackend store;
    // An I/O error is final: it is reported at once and not followed by an update.
    store.fail_add = SecretStatus::Io;
    auto r = protect_named_bytes("s", "x", store);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Keychain write failed: I/O error.");
    EXPECT_EQ(store.updates, 0) << "only a duplicate turns into an update";
  }
  {
    fakes::FakeSecretBackend store;
    // The existing item turns the add into an update, and the failed update must leave the old
    // value in place.
    store.items[{"tessaly", "s"}] = "old";
    store.fail_update = SecretStatus::WritePermission;
    auto r = protect_named_bytes("s", "new", store);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Keychain write failed: Write permissions error.");
    EXPECT_EQ((store.items[{"tessaly", "s"}]), "old");
  }
  {
    fakes::FakeSecretBackend store;
    auto never_written = unprotect_named_bytes("s", "", "keychain", store);
    ASSERT_FALSE(never_written.ok());
    EXPECT_EQ(never_written.error(), "Keychain read failed: The specified item could not be found in the keychain.");
    store.items[{"tessaly", "s"}] = "v";
    // The item exists by now, so this failure takes the decode text and not the one for a missing
    // item.
    store.fail_read = SecretStatus::Decode;
    auto unreadable = unprotect_named_bytes("s", "", "keychain", store);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error(), "Keychain read failed: Unable to decode the provided data.");
  }
}

TEST(NamedSecrets, UnprotectByKind) {
  fakes::FakeSecretBackend store;
  store.items[{"tessaly", "slot"}] = "from-store";
  struct Case {
    const char* kind;
    const char* want;
    const char* error;
  };
  // The slot exists in the store for each case, so the kind alone decides between payload, stored
  // value and error.
  const Case cases[] = {
      {"", "payload", nullptr},
      {"plain", "payload", nullptr},
      {"keychain", "from-store", nullptr},
      {"dpapi", nullptr, "DPAPI is only available on Windows"},
      {"Keychain", nullptr, "Unsupported secret storage: Keychain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto r = unprotect_named_bytes("slot", "payload", c.kind, store);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Five kinds were tried but one read was made: plain and empty use the payload, and the two
  // refused kinds fail without a lookup.
  EXPECT_EQ(store.reads, 1) << "only the kind keychain asks the store";
}

TEST(NamedSecrets, DefaultStoreLivesUnderXdgDataHome) {
  // The default store is found through the environment, so the variable is set before the first
  // call without a store argument.
  TempDir dir;
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  ASSERT_TRUE(protect_named_bytes("account-snapshot-1", "{\"a\":1}").ok());
  ASSERT_TRUE(protect_named_bytes("account-snapshot-1", "{\"a\":2}").ok());
  // The file name comes from the backend's own function, so the test does not depend on how
  // service and slot are turned into a name.
  const fs::path item =
      dir.path() / "tessaly-keychain" / platform::FileSecretBackend::item_file_name("tessaly", "account-snapshot-1");
  struct stat st {};
  ASSERT_EQ(::stat(item.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Reading back through the default store gives the second value, so the second write replaced
  // the first on disk as well.
  auto back = unprotect_named_bytes("account-snapshot-1", "", "keychain");
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, "{\"a\":2}");
}

}  // namespace
}  // namespace tessaly::secrets
