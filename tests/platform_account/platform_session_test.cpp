/*
 * Pins down how a platform session is stored, read and removed. A session has two parts: an
 * envelope file that names a slot, and an item under that slot which holds the token and profile.
 * Reading goes from the envelope to the item, so removing the envelope alone ends the session.
 * Tests that need a failing or empty secret store pass a FakeSecretBackend; the others use the
 * default one, whose item can be read as a file. The conditional calls act only while the stored
 * token equals the one they are given.
 */
#include "platform_account/platform_session.hpp"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "test_support.hpp"

namespace tessaly::platform_account {
namespace {

using namespace testing;

class SessionStoreTest : public PlatformTest {
 protected:
  // An envelope written by hand, for the reading rules.
  void write_envelope(const std::string& fields) { write_bytes(envelope(), "{" + fields + "}\n"); }
  std::string slot() const { return session_slot(runtime_); }
  // Gives the same JSON that the item holds, for use as an envelope payload or as a bare file.
  static std::string session_json(const std::string& token) {
    return PlatformSession{token, sample_profile()}.to_compact_json();
  }
};

TEST_F(SessionStoreTest, EnvelopeBytesSlotAndItem) {
  // The directory does not exist yet, so storing the first session has to create it.
  EXPECT_FALSE(fs::exists(runtime_));
  store_session("tok-1");
  // Compared byte for byte, so the key order, the indentation and the final newline are all fixed.
  // The payload is null because the secret lies in the item.
  const std::string expected =
      "{\n  \"schemaVersion\": 1,\n  \"kind\": \"platformSession\",\n"
      "  \"storage\": \"keychain\",\n  \"slot\": \"" +
      slot() +
      "\",\n"
      "  \"payload\": null\n}\n";
  EXPECT_EQ(read_bytes(envelope()).value_or(""), expected);
  EXPECT_EQ(read_bytes(item()).value_or(""),
            R"({"token":"tok-1","profile":{"id":"u1","email":"a@example.com","name":"Ann","plan":"free",)"
            R"("planExpiresAt":null,"referralCode":"R1"}})");
  EXPECT_EQ(transaction::testing::mode_of(item()), 0600u);
  // The umask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the envelope is expected to have mode 0644, while the item is 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(transaction::testing::mode_of(envelope()), 0666u & ~static_cast<unsigned>(mask));

  // 81 characters are the 17 of the prefix and 64 lowercase hex digits, which is why the digit
  // check starts at position 17.
  ASSERT_EQ(slot().size(), 81u);
  EXPECT_TRUE(slot().starts_with("platform-session-"));
  EXPECT_EQ(slot().find_first_not_of("0123456789abcdef", 17), std::string::npos);
  // The slot depends on the runtime directory, so two directories do not share an item.
  EXPECT_NE(slot(), session_slot(runtime_ / "other"));

  // A second session leaves the same envelope bytes and one item with the second session.
  store_session("tok-2");
  EXPECT_EQ(read_bytes(envelope()).value_or(""), expected);
  // The token plays no part in the slot, so a new login replaces the item's content and the
  // envelope stays the same.
  EXPECT_EQ(read_session(runtime_)->token, "tok-2");
}

TEST_F(SessionStoreTest, TokensAreKeptUnchangedAndBlankOnesCountAsNone) {
  store_session("  tok  ");
  ASSERT_TRUE(read_session(runtime_));
  EXPECT_EQ(read_session(runtime_)->token, "  tok  ");
  EXPECT_EQ(read_session(runtime_)->profile, sample_profile());
  // A token of spaces only can be stored, but reading treats it as no session; the padded token
  // above comes back with its spaces.
  store_session("   ");
  EXPECT_FALSE(read_session(runtime_));
}

TEST_F(SessionStoreTest, ReadingRulesOfTheEnvelope) {
  // The payload and the item carry different tokens, so each case shows which of the two was read.
  const std::string plain = core::base64_encode(session_json("plain-tok"));
  const std::string common = "\"schemaVersion\":1,\"kind\":\"platformSession\",\"slot\":\"" + slot() + "\",";
  store_session("kc-tok");  // the item behind the slot
  struct Case {
    std::string fields;
    std::optional<std::string> token;
  };
  // With keychain storage the payload is ignored, even a malformed one; with plain storage it is
  // required. Unknown keys and schema version 2 are accepted, but a missing version, a repeated
  // key, another kind, an unknown storage name or a slot other than this directory's gives no
  // session.
  const Case cases[] = {
      {common + "\"storage\":\"keychain\",\"payload\":null", "kc-tok"},
      {common + "\"storage\":\"keychain\",\"payload\":\"@@not base64\"", "kc-tok"},
      {common + "\"storage\":\"keychain\"", "kc-tok"},
      {common + "\"storage\":\"plain\",\"payload\":\"" + plain + "\"", "plain-tok"},
      {common + "\"storage\":\"\",\"payload\":\"" + plain + "\"", "plain-tok"},
      {common + "\"storage\":\"plain\",\"payload\":\"" + plain + "\",\"extra\":[1]", "plain-tok"},
      {"\"schemaVersion\":2,\"kind\":\"platformSession\",\"storage\":\"keychain\",\"slot\":\"" + slot() + "\"",
       "kc-tok"},
      {common + "\"storage\":\"plain\"", std::nullopt},
      {common + "\"storage\":\"plain\",\"payload\":null", std::nullopt},
      {common + "\"storage\":\"plain\",\"payload\":\"" + plain.substr(0, plain.size() - 1) + "\"", std::nullopt},
      {common + "\"storage\":\"plain\",\"payload\":\"e30\"", std::nullopt},
      {common + "\"storage\":\"dpapi\",\"payload\":\"" + plain + "\"", std::nullopt},
      {common + "\"storage\":\"vault\",\"payload\":\"" + plain + "\"", std::nullopt},
      {common + "\"storage\":\"keychain\",\"storage\":\"keychain\"", std::nullopt},
      {"\"schemaVersion\":1,\"kind\":\"codexAccountSnapshot\",\"storage\":\"keychain\",\"slot\":\"" + slot() + "\"",
       std::nullopt},
      {"\"kind\":\"platformSession\",\"storage\":\"keychain\",\"slot\":\"" + slot() + "\"", std::nullopt},
      {common + "\"storage\":1", std::nullopt},
      {"\"schemaVersion\":1,\"kind\":\"platformSession\",\"storage\":\"keychain\",\"slot\":\"platform-session-0\"",
       std::nullopt},
  };
  for (const auto& c : cases) {
    write_envelope(c.fields);
    // Taken before the read to show that a refused envelope is neither repaired nor deleted.
    const std::string before = read_bytes(envelope()).value_or("");
    auto session = read_session(runtime_);
    ASSERT_EQ(session.has_value(), c.token.has_value()) << c.fields;
    if (session) {
      EXPECT_EQ(session->token, *c.token) << c.fields;
    }
    EXPECT_EQ(read_bytes(envelope()).value_or(""), before) << "reading changed the file";
  }
  // The session JSON itself, without an envelope, is no session.
  write_bytes(envelope(), session_json("raw"));
  EXPECT_FALSE(read_session(runtime_));
}

TEST_F(SessionStoreTest, BrokenItemsYieldNone) {
  store_session();
  // Starts empty, while the envelope written by store_session is valid, so the read fails only at
  // the item.
  FakeSecretBackend backend;
  EXPECT_FALSE(read_session(runtime_, backend)) << "no item under the slot";
  backend.items[{"tessaly", slot()}] = R"({"token":"t"})";
  EXPECT_FALSE(read_session(runtime_, backend)) << "no profile";
  // Missing name and plan fields and an unknown key are tolerated; a missing profile, as above, is
  // not.
  backend.items[{"tessaly", slot()}] = R"({"token":"t","profile":{"id":"u","email":"e"},"more":1})";
  EXPECT_TRUE(read_session(runtime_, backend));
  // An error from the store looks the same to the caller as a missing item.
  backend.fail_read = platform::SecretStatus::Io;
  EXPECT_FALSE(read_session(runtime_, backend));
  fs::remove(item());
  EXPECT_FALSE(read_session(runtime_)) << "item deleted by the user";
  EXPECT_TRUE(fs::exists(envelope()));
}

TEST_F(SessionStoreTest, PersistFailuresNameTheirStep) {
  FakeSecretBackend backend;
  // The item is written before the envelope. When that write fails, no envelope may be left
  // pointing at a slot without an item.
  backend.fail_add = platform::SecretStatus::WritePermission;
  auto refused = persist_session(runtime_, PlatformSession{"t", sample_profile()}, backend);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("加密平台会话失败: Keychain write failed: ")) << refused.error();
  EXPECT_FALSE(fs::exists(envelope()));

  // A file where the runtime directory belongs.
  write_bytes(runtime_.parent_path() / "runtime", "x");
  auto blocked = persist_session(runtime_, PlatformSession{"t", sample_profile()});
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().starts_with("创建运行目录失败: ")) << blocked.error();
}

TEST_F(SessionStoreTest, RemovalDeletesOnlyTheEnvelope) {
  // Must be harmless when even the runtime directory is missing.
  remove_session(runtime_);  // nothing to remove
  store_session();
  const std::string item_bytes = read_bytes(item()).value_or("");
  remove_session(runtime_);
  EXPECT_FALSE(fs::exists(envelope()));
  // The item outlives the removal, but without an envelope the read does not get to it.
  EXPECT_EQ(read_bytes(item()).value_or(""), item_bytes);
  EXPECT_FALSE(read_session(runtime_));
}

TEST_F(SessionStoreTest, ConditionalRemovalNeedsTheSameStoredToken) {
  EXPECT_FALSE(remove_session_if_current(runtime_, "tok-1"));  // nothing stored
  store_session("tok-2");
  EXPECT_FALSE(remove_session_if_current(runtime_, "tok-1"));
  EXPECT_EQ(read_session(runtime_)->token, "tok-2");
  // Tokens are compared exactly; one trailing space is enough to make them differ.
  EXPECT_FALSE(remove_session_if_current(runtime_, "tok-2 "));
  EXPECT_TRUE(remove_session_if_current(runtime_, "tok-2"));
  EXPECT_FALSE(fs::exists(envelope()));
}

TEST_F(SessionStoreTest, ConditionalStoreNeedsTheSameStoredToken) {
  PlatformProfileV1 changed = sample_profile();
  changed.plan = "pro";
  // A token that does not match is a successful result holding false, not an error, so value() can
  // be called on it.
  EXPECT_FALSE(persist_session_if_current(runtime_, PlatformSession{"tok-1", changed}).value());
  EXPECT_FALSE(fs::exists(envelope()));

  store_session("tok-1");
  EXPECT_FALSE(persist_session_if_current(runtime_, PlatformSession{"tok-other", changed}).value());
  EXPECT_EQ(read_session(runtime_)->profile, sample_profile());
  EXPECT_TRUE(persist_session_if_current(runtime_, PlatformSession{"tok-1", changed}).value());
  EXPECT_EQ(read_session(runtime_)->profile, changed);

  remove_session(runtime_);
  // After a removal the old token no longer matches anything, so a late store cannot bring the
  // session back.
  EXPECT_FALSE(persist_session_if_current(runtime_, PlatformSession{"tok-1", sample_profile()}).value());
  EXPECT_FALSE(fs::exists(envelope()));
}

}  // namespace
}  // namespace tessaly::platform_account
