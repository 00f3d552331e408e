/*
 * Checks how a gateway key gets from a key file to a bearer, and what stops it on the way. Tests
 * of the single steps come first: accepting a key, reading its file by token mode and storage
 * kind, matching the file's digest, parsing the state text. The last test runs the whole path from
 * a state file, with a callback supplying the base URL that the state's own is compared with. Key
 * and state files are real ones in a temporary directory, so read failures carry the system's own
 * words.
 */
#include "secrets/access_key.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/ids.hpp"

namespace tessaly::secrets {
namespace {

namespace fs = std::filesystem;

// A fresh directory for each test that needs files, removed with all its contents when the object
// goes out of scope, also when an ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place and returns the same
    // buffer.
    char tmpl[] = "/tmp/tessaly-token-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& bytes) const {
    // The unnamed stream is destroyed at the end of this statement, so the bytes are flushed and
    // the file closed before the caller gets the path. Binary mode keeps line ends as given.
    std::ofstream(path_ / name, std::ios::binary) << bytes;
    return path_ / name;
  }

 private:
  fs::path path_;
};

TEST(ProtectGatewaySecret, KeepsTheKeyBytesAndRefusesBlankKeys) {
  // Blank means Unicode white space, not just ASCII: the three-byte ideographic space is refused
  // like an empty key.
  for (const char* blank : {"", " ", "\t\n", "\xE3\x80\x80" /* ideographic space */}) {
    auto r = protect_gateway_secret(blank);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Gateway key is empty");
  }
  auto r = protect_gateway_secret(" sk-1 ");
  ASSERT_TRUE(r.ok());
  // The white space around the key is kept here; it is trimmed only when the key file is read back
  // for a bearer, as the next test shows.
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
  // In static mode an absent or empty storage kind reads like "plain", and both names are matched
  // with their case, so "Plain" and "Static" are refused. In mode "none" neither path nor kind is
  // looked at: "keychain", refused for static, passes there.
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
      // Compares optionals, so the "none" rows require a success that holds no bearer, which
      // differs from an error and from an empty string.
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
  // Trimming takes whole Unicode spaces off both ends and leaves the multi-byte character inside
  // the key intact. A file with nothing but white space counts as empty, and bytes that are not
  // valid UTF-8 are an error, never a shortened key.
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
    auto path = dir.write("key", c.bytes).string();
    auto r = gateway_bearer_from_fields("static", path, "plain");
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->value_or("(none)"), c.want);
    } else {
      ASSERT_FALSE(r.ok());
      // rfind from position 0 can match only at the start, so this is a prefix test; the decoder's
      // detail after the prefix is left open.
      EXPECT_EQ(r.error().rfind(c.error_head, 0), 0u) << r.error();
    }
  }
}

TEST(GatewayBearerFromFields, MissingKeyFileIsAReadErrorWhateverTheKind) {
  TempDir dir;
  // "keychain" is refused when the file exists, yet here the read error wins: the file is read
  // before the storage kind is judged.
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
  // The digest covers the raw file bytes, newline included, while the bearer is trimmed. That is
  // why the digest of "sk-b" without its newline is refused below.
  auto named = gateway_bearer_from_fields("static", key, "plain", key_file_digest("sk-b\n"));
  ASSERT_TRUE(named.ok()) << named.error();
  EXPECT_EQ(named->value_or(""), "sk-b");
  // An empty digest is a mismatch too; only leaving the argument out, as the earlier tests do,
  // skips the comparison.
  for (const std::string& digest : {key_file_digest("sk-a\n"), key_file_digest("sk-b"), std::string()}) {
    auto other = gateway_bearer_from_fields("static", key, "plain", digest);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error(), "Gateway secret does not belong to Tessaly state");
  }
  // Mode "none" answers before any digest is compared, so even one that does not fit the file is
  // no error.
  auto no_key_needed = gateway_bearer_from_fields("none", key, std::nullopt, key_file_digest("sk-a\n"));
  ASSERT_TRUE(no_key_needed.ok());
  EXPECT_FALSE(no_key_needed->has_value());
}

// The helper's own SHA-256 against the crypto library's, over the lengths at which the padding
// changes (55, 56 and 64 bytes) and a key longer than one block.
TEST(KeyFileDigest, IsTheSha256OfTheBytes) {
  EXPECT_EQ(key_file_digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(key_file_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Padding adds one byte and an eight-byte length: 55 + 9 fills one 64-byte block exactly, 56
  // spills into a second. 119 and 120 repeat that step at the end of the second block.
  for (std::size_t size : {1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 1000u, 16384u}) {
    std::string bytes;
    // 131 is odd, so any 256 bytes in a row take every value once, starting 7, 138, 13; the longer
    // inputs thus include zero and high-bit bytes.
    for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>((i * 131 + 7) & 0xff));
    EXPECT_EQ(key_file_digest(bytes), core::sha256_hex(bytes)) << size;
  }
}

TEST(ParseTokenHelperState, ReadsTheServiceAndTheKeyDigest) {
  // The keySha256 nested under "x" is a number and comes first, yet neither clashes with the
  // top-level one nor replaces it.
  auto r = parse_token_helper_state(
      R"({"tokenMode":"static","gatewayBaseUrl":"http://h/v1","x":{"keySha256":1},"keySha256":"ab","keyPath":null})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->gateway_base_url, "http://h/v1");
  EXPECT_EQ(r->key_sha256, "ab");
  // Both fields are optional: a state without them parses and leaves them unset, but a repeated or
  // wrongly typed one is refused below.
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
  // Only top-level keys count, and only the ones this view reads are checked for type and
  // repetition. A null path or storage kind equals an absent one, but still counts as an
  // occurrence, so null followed by "/k" is a duplicate. After the closing brace only white space
  // may follow.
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
      EXPECT_EQ(r->key_path, c.key_path ? std::optional<std::string>(c.key_path) : std::nullopt);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
}

TEST(GatewayBearerFromConfig, PrefixesTheReadAndParseFailures) {
  TempDir dir;
  // Stands in where no key can be handed out, so the base URL must not be asked for. ADD_FAILURE
  // records the failure without leaving the function, hence the value returned after it.
  const ProviderBaseUrl never = []() -> core::Result<std::optional<std::string>> {
    ADD_FAILURE() << "config.toml read without a key to hand out";
    return std::optional<std::string>();
  };
  auto missing = gateway_bearer_from_config(dir.path() / "config.json", std::nullopt, never);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Read Tessaly state: No such file or directory");

  // The bad byte sits in a key the parser would skip, yet the state is refused, and with the read
  // prefix: the encoding is checked on the whole text before parsing.
  auto bad_utf8 =
      gateway_bearer_from_config(dir.write("bad.json", "{\"tokenMode\":\"none\",\"x\":\"\xff\"}"), std::nullopt, never);
  ASSERT_FALSE(bad_utf8.ok());
  EXPECT_EQ(bad_utf8.error().rfind("Read Tessaly state: ", 0), 0u);

  auto unparsed = gateway_bearer_from_config(dir.write("c.json", "{}"), std::nullopt, never);
  ASSERT_FALSE(unparsed.ok());
  EXPECT_EQ(unparsed.error(), "Parse Tessaly state: missing field `tokenMode`");

  auto none = gateway_bearer_from_config(dir.write("none.json", R"({"tokenMode":"none"})"), std::nullopt, never);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());

  const auto key = dir.write("router-key.secret", "sk-9");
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
  EXPECT_EQ(unread.error(), "Read Codex config: x");
}

}  // namespace
}  // namespace tessaly::secrets
