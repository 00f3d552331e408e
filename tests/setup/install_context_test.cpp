/*
 * Checks how a setup's inputs turn into the bearer for the model service. Most tests go through
 * setup_bearer: a no-key choice or typed key is tried first, then the install state saved under a
 * temporary HOME, and keys with the platform's prefix are confirmed with a loopback fake before
 * they are returned. The fixture ties this together, because HOME and the platform address must be
 * in the environment before setup_bearer runs. Saved files and recorded requests last for a whole
 * test, so the order of steps inside a test matters.
 */
#include "setup/install_context.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "fakes/fake_model_service.hpp"

namespace tessaly::setup {
namespace {

namespace fs = std::filesystem;

TEST(StageOutcome, CompleteAndWithDetails) {
  StageOutcome done = StageOutcome::complete("已完成");
  EXPECT_EQ(done.message, "已完成");
  EXPECT_EQ(core::to_compact(done.details), "{}");
  EXPECT_EQ(done.status, core::StageStatusV1::Complete);

  StageOutcome skipped = StageOutcome::complete("无需操作");
  skipped.status = core::StageStatusV1::Skipped;
  // The result takes its message and status from the outcome passed in, so Skipped must survive
  // here and not fall back to Complete. The keys go in as z, a and come out as a, z because the
  // JSON object sorts them.
  StageOutcome detailed = StageOutcome::with_details(skipped, core::Json{{"z", 1}, {"a", "x"}});
  EXPECT_EQ(detailed.message, "无需操作");
  EXPECT_EQ(detailed.status, core::StageStatusV1::Skipped);
  EXPECT_EQ(core::to_compact(detailed.details), R"({"a":"x","z":1})");
}

TEST(InstallContext, StartsEmpty) {
  InstallContext context("op-1", SetupOptions{"http://h/v1", "m", "k", false, true});
  EXPECT_EQ(context.operation_id, "op-1");
  EXPECT_EQ(context.options.gateway, "http://h/v1");
  EXPECT_TRUE(context.available_models.empty());
  EXPECT_TRUE(context.model_input_modalities.empty());
  EXPECT_FALSE(context.responses_evidence.has_value());
  EXPECT_FALSE(context.transaction.has_value());
}

// A loopback platform that accepts keys starting with "pv-good".
class SetupBearerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tessaly-bearer-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("USERPROFILE");
    // A proxy set in the developer's shell could take the loopback requests away from the fake, so
    // both spellings of each variable are cleared.
    for (const char* proxy : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
      ::unsetenv(proxy);
    }
    // The check of body.ok() comes first, so a body that does not parse answers valid:false
    // without being dereferenced.
    platform_.on("POST", fakes::FakeModelService::kVerifyPath, [](const fakes::RecordedRequest& req) {
      auto body = core::parse_json(req.body);
      bool valid = body.ok() && (*body)["token"].get<std::string>().rfind("pv-good", 0) == 0;
      return fakes::FakeReply::json(valid ? R"({"valid":true})" : R"({"valid":false})");
    });
    ASSERT_GT(platform_.port(), 0);
    ::setenv("TESSALY_PLATFORM_API_BASE", platform_.origin().c_str(), 1);
    runtime_ = home_ / "Library" / "Application Support" / "Tessaly" / "runtime";
  }
  void TearDown() override { fs::remove_all(home_); }

  // The count runs from the start of the test and is not reset, so a table test has to compare
  // differences.
  std::size_t verifications() const { return platform_.requests_to(fakes::FakeModelService::kVerifyPath).size(); }

  // Saves an install state for `gateway`; a key file with `key` when given.
  void save_state(const std::string& gateway, const std::string& mode, const std::optional<std::string>& key) {
    InstallState state;
    state.version = "0.9.16";
    state.provider_id = std::string(kProviderId);
    state.provider_display_name = std::string(kProviderDisplayName);
    state.model = "m";
    state.gateway_base_url = gateway;
    state.token_mode = mode;
    state.wire_api = std::string(kWireApi);
    state.installed_at = "1700000000";
    // Only the static mode records where the key lies. A key file left by an earlier call stays on
    // disk when no new key is given, and then the saved mode alone decides whether it matters.
    if (mode == "static") {
      state.key_path = (runtime_ / "router-key.secret").string();
      state.secret_storage = "plain";
    }
    fs::create_directories(runtime_);
    // The temporary stream closes at the end of the statement, so the key is on disk before
    // setup_bearer looks for it.
    if (key) std::ofstream(runtime_ / "router-key.secret") << *key;
    ASSERT_TRUE(write_state(runtime_, state).ok());
  }

  static InstallContext context(std::string key, bool no_auth = false) {
    return InstallContext("op", SetupOptions{"http://svc/v1", "m", std::move(key), no_auth, true});
  }

  fs::path home_;
  fs::path runtime_;
  fakes::FakeModelService platform_;
};

constexpr const char* kAskForKey = "请输入 Access Key，或选择“此模型服务无需 Key”";
constexpr const char* kRevoked = "平台 token 无效或已吊销，请重新获取 Access Key";

TEST_F(SetupBearerTest, TypedKey) {
  struct Case {
    const char* key;
    bool no_auth;
    // An empty optional on a row without an error means success with no key to send, which differs
    // from a refusal.
    std::optional<std::string> bearer;
    const char* error;
    std::size_t verifications;
  };
  const Case cases[] = {
      {"pv-good-1", true, std::nullopt, nullptr, 0},  // noAuth wins over a typed key
      {"sk-other", false, "sk-other", nullptr, 0},    // not a platform key: nothing sent
      {"pv-good-1", false, "pv-good-1", nullptr, 1},
      {"pv-revoked", false, std::nullopt, kRevoked, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::size_t before = verifications();
    auto r = setup_bearer(context(c.key, c.no_auth));
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.bearer);
    }
    EXPECT_EQ(verifications() - before, c.verifications);
  }
}

TEST_F(SetupBearerTest, SavedStateOfTheSameService) {
  auto none_saved = setup_bearer(context(""));
  ASSERT_FALSE(none_saved.ok());
  EXPECT_EQ(none_saved.error(), kAskForKey);

  // The key saved for another address stays there, and the refusal says that none was sent.
  save_state("http://other/v1", "static", std::string("sk-saved"));
  auto other_service = setup_bearer(context(""));
  ASSERT_FALSE(other_service.ok());
  EXPECT_EQ(other_service.error(),
            std::string("未发送访问密钥（已保存的密钥只用于原来的服务地址，不会发给新地址）：") + kAskForKey);
  // No key was held back this time, so the refusal is the bare request for a key, without the
  // sentence about the old address. The key file from the step before is still there and must not
  // change that.
  save_state("http://other/v1", "none", std::nullopt);
  auto other_without_key = setup_bearer(context(""));
  ASSERT_FALSE(other_without_key.ok());
  EXPECT_EQ(other_without_key.error(), kAskForKey);

  save_state("http://svc/v1", "none", std::nullopt);
  auto no_key_needed = setup_bearer(context(""));
  ASSERT_TRUE(no_key_needed.ok()) << no_key_needed.error();
  EXPECT_FALSE(no_key_needed->has_value());

  // The blanks around the saved key are trimmed. It lacks the platform prefix, so the verification
  // count below is still 0.
  save_state("http://svc/v1", "static", std::string(" sk-saved\n"));
  auto saved = setup_bearer(context(""));
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->value_or(""), "sk-saved");
  EXPECT_EQ(verifications(), 0u);
  // The same service spelled otherwise, by the rule the helper, the status and the repair follow.
  for (const char* spelling : {"http://svc/v1/", "HTTP://SVC:80/v1", "http://svc/a/../v1"}) {
    SCOPED_TRACE(spelling);
    save_state(spelling, "static", std::string("sk-saved"));
    auto respelled = setup_bearer(context(""));
    ASSERT_TRUE(respelled.ok()) << respelled.error();
    EXPECT_EQ(respelled->value_or(""), "sk-saved");
  }

  // A saved platform key is confirmed just like a typed one, which takes the count from 0 to 1.
  save_state("http://svc/v1", "static", std::string("pv-revoked"));
  auto revoked = setup_bearer(context(""));
  ASSERT_FALSE(revoked.ok());
  EXPECT_EQ(revoked.error(), kRevoked);
  EXPECT_EQ(verifications(), 1u);

  // The state still names the key file, so its loss is reported as a read error and not as a
  // missing key.
  fs::remove(runtime_ / "router-key.secret");
  auto vanished = setup_bearer(context(""));
  ASSERT_FALSE(vanished.ok());
  EXPECT_EQ(vanished.error().rfind("Read gateway secret: ", 0), 0u) << vanished.error();

  // A state that does not read counts as none.
  std::ofstream(runtime_ / "config.json") << R"({"tokenMode":"none","gatewayBaseUrl":"http://svc/v1"})";
  // The address matches and the mode is none, so honouring this record would give success without
  // a key. It lacks required fields such as version, and the user is asked for a key instead.
  auto unreadable = setup_bearer(context(""));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), kAskForKey);
}

TEST(GatewayBearerFromState, UsesTheStateFields) {
  InstallState state;
  state.token_mode = "none";
  // With the mode none the path is not followed, so a file that does not exist causes no error.
  state.key_path = "/nonexistent";
  auto none = gateway_bearer_from_state(state);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  state.token_mode = "static";
  state.secret_storage = "keychain";
  auto refused = gateway_bearer_from_state(state);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("Read gateway secret: ", 0), 0u);
}

}  // namespace
}  // namespace tessaly::setup
