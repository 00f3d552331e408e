/*
 * Exercises discovery of a model service and revalidation of the saved one against a loopback fake
 * that also plays the platform. Discovery settles the address and the key, has a platform key
 * confirmed, fetches the model list and adds prices if it can get them. Revalidation starts from
 * the saved state and config.toml, looks the model up, sends a Responses request and stores or
 * withdraws the result. The fixtures share a temporary HOME, the saved files and the fake's
 * request log, so cases in one test see what earlier ones left unless it is cleared. Small table
 * tests cover the address and JSON helpers.
 */
#include "setup/model_discovery.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "fakes/fake_model_service.hpp"
#include "secrets/access_key.hpp"
#include "setup/codex_config_writer.hpp"
#include "setup/install_state.hpp"
#include "setup/revalidation.hpp"
#include "setup/setup_options.hpp"
#include "transaction/managed_write.hpp"
#include "transaction/test_support.hpp"

namespace tessaly::setup {
namespace {

namespace fs = std::filesystem;
using fakes::FakeModelService;
using fakes::FakeReply;
using transaction::testing::read_bytes;
using transaction::testing::TempDir;

// Every file under `dir` with its bytes.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  // Comparing two such maps shows files that were added, removed or changed, but not new empty
  // directories. A file that cannot be read is entered as "?" so that it still counts.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[entry.path().string()] = read_bytes(entry.path()).value_or("?");
  }
  return files;
}

// A temporary HOME and a loopback service that is also the platform.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(service_.port(), 0);
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("USERPROFILE");
    for (const char* proxy : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
      ::unsetenv(proxy);
    }
    ::setenv("TESSALY_PLATFORM_API_BASE", service_.origin().c_str(), 1);
    // The paths follow from HOME, so this has to come after the variable is set. Otherwise the
    // tests would work on the developer's own files.
    auto paths = core::resolve_paths();
    ASSERT_TRUE(paths.ok());
    paths_ = *paths;
  }

  // Saves an install state for `gateway` (and its key file for the mode "static").
  InstallState save_state(const std::string& gateway, const std::string& token_mode,
                          const std::string& key = "sk-saved") {
    // The verification fields hold fixed old values, so that a test can tell whether revalidation
    // renewed, removed or kept them.
    InstallState state;
    state.version = "0.9.16";
    state.provider_id = "tessaly_router";
    state.provider_display_name = "Tessaly Router";
    state.model = "gpt-test";
    state.gateway_base_url = gateway;
    state.token_mode = token_mode;
    state.wire_api = "responses";
    state.available_models = {"gpt-test"};
    state.responses_verified_at = "2024-01-01T00:00:00Z";
    state.responses_protocol = "json";
    state.transaction_id = "tx-saved";
    state.installed_at = "1700000000";
    if (token_mode == "static") {
      fs::path key_file = paths_.runtime / "router-key.secret";
      // In the other modes no key file is written and the state names none. A file from an earlier
      // static save stays unless the test removes the runtime directory.
      EXPECT_TRUE(transaction::managed_write(key_file, key, {.owner_only = true}).ok());
      state.key_path = key_file.string();
      state.secret_storage = "plain";
    }
    EXPECT_TRUE(write_state(paths_.runtime, state).ok());
    return state;
  }

  // Looks at the latest request to the path only. No request at all fails the test, so an empty
  // result in a passing test means that a request went out without the header.
  std::optional<std::string> sent_authorization(std::string_view path) {
    auto requests = service_.requests_to(path);
    EXPECT_FALSE(requests.empty()) << path;
    return requests.empty() ? std::nullopt : requests.back().header("authorization");
  }

  // Members are destroyed in reverse order, so the service goes before the directory that serves
  // as HOME.
  TempDir home_;
  FakeModelService service_;
  core::InstallerPaths paths_;
};

TEST_F(DiscoveryTest, AnswersModelsModalitiesAndPricesAndWritesNothing) {
  // The names "Text" and " image " are trimmed and put in lower case. zeta has no modality list
  // and mid an empty one, and neither appears in the modality map.
  service_.on("GET", "/v1/models", FakeReply::json(R"({"data":[{"id":"zeta"},
                {"id":"alpha","architecture":{"input_modalities":["Text"," image "]}},
                {"id":"mid","architecture":{"input_modalities":[]}}]})"));
  // A missing output price becomes 0.0, and a price for a model outside the list is kept.
  service_.on("GET", "/api/v1/models/pricing",
              FakeReply::json(R"({"prices":[{"model":"zeta","input_per_k":1.5,"output_per_k":2},
                {"model":"not-listed","input_per_k":0.25}]})"));
  save_state("http://elsewhere.example/v1", "none");
  // Taken after the state is saved, so a difference at the end can come only from discovery
  // itself.
  const auto before = tree_of(home_.path());

  // The blanks and both final slashes go, and /v1 is added, which gives the base URL expected
  // below.
  auto found = discover_models_inner({.gateway = "  " + service_.origin() + "//  ", .key = "", .use_saved_key = false});
  ASSERT_TRUE(found.ok()) << found.error();
  // The compact text fixes the names and order of the fields as well as their values. The models
  // come sorted although the service listed zeta first.
  EXPECT_EQ(core::to_compact(found->to_json()),
            "{\"gateway\":\"" + service_.base_url() +
                "\",\"models\":[\"alpha\",\"mid\",\"zeta\"],"
                "\"modelInputModalities\":{\"alpha\":[\"text\",\"image\"]},"
                "\"modelPrices\":{\"not-listed\":{\"inputPerK\":0.25,\"outputPerK\":0.0},"
                "\"zeta\":{\"inputPerK\":1.5,\"outputPerK\":2.0}},"
                "\"usedSavedKey\":false,\"message\":\"连接成功，发现 3 个模型\"}");
  EXPECT_EQ(tree_of(home_.path()), before);
  EXPECT_FALSE(sent_authorization("/v1/models"));
  // Without a key there is nothing for the platform to confirm.
  EXPECT_TRUE(service_.requests_to("/api/v1/tokens/verify").empty());
}

TEST_F(DiscoveryTest, PriceListNeverFailsDiscovery) {
  struct Case {
    const char* name;
    // An empty entry registers nothing, so that row has to come first: a reply set by one row
    // stays in force for the next.
    std::optional<FakeReply> pricing;  // none: the default 404
  };
  const Case cases[] = {
      {"404", std::nullopt},
      {"status 201", FakeReply::json(R"({"prices":[]})", 201)},
      {"prices null", FakeReply::json(R"({"prices":null})")},
      {"entry without model", FakeReply::json(R"({"prices":[{"input_per_k":1}]})")},
      {"not JSON", FakeReply::text(200, "<html>", "text/html")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.pricing) service_.on("GET", "/api/v1/models/pricing", *c.pricing);
    auto found = discover_models_inner({.gateway = service_.origin(), .key = "sk-x", .use_saved_key = false});
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_TRUE(found->model_prices.empty());
    // The page gets an empty object here, not null and not a missing field.
    EXPECT_EQ(core::to_compact(found->to_json()["modelPrices"]), "{}");
    EXPECT_EQ(found->models, std::vector<std::string>{"gpt-test"});
  }
}

TEST_F(DiscoveryTest, SavedKeyRule) {
  enum class Saved { none, same, final_slash, scheme_in_capitals, path_in_capitals };
  struct Case {
    const char* name;
    std::string typed_key;
    bool use_saved_key;
    const char* saved_mode;
    Saved saved;
    // The key expected in the Authorization header without its "Bearer " prefix. Empty means that
    // the header must be absent.
    std::optional<std::string> expected_bearer;
    bool expected_used;
  };
  // A saved key is used only if it was asked for, no key was typed, the saved mode is static and
  // the saved address is the same service. The rows break these conditions in turn, and success
  // with no bearer is the expected outcome.
  const Case cases[] = {
      {"saved static key", "", true, "static", Saved::same, "sk-saved", true},
      {"saved without key", "", true, "none", Saved::same, std::nullopt, false},
      {"spaces only count as no key", "   ", true, "static", Saved::same, "sk-saved", true},
      {"typed key wins", "  sk-typed  ", true, "static", Saved::same, "sk-typed", false},
      {"not asked for", "", false, "static", Saved::same, std::nullopt, false},
      // The address rule of the helper, the status and the repair: the same service however spelled.
      {"saved with a final slash", "", true, "static", Saved::final_slash, "sk-saved", true},
      {"saved with the scheme in capitals", "", true, "static", Saved::scheme_in_capitals, "sk-saved", true},
      {"other address", "", true, "static", Saved::path_in_capitals, std::nullopt, false},
      {"no saved state", "", true, nullptr, Saved::none, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears state and key of the previous row, so that the row without a saved state really has
    // none.
    fs::remove_all(paths_.runtime);
    std::string saved = service_.base_url();
    if (c.saved == Saved::final_slash) saved += "/";
    if (c.saved == Saved::scheme_in_capitals) saved.replace(0, 4, "HTTP");
    // Differs from the normalised address in the letter case of its path only.
    if (c.saved == Saved::path_in_capitals) saved.replace(saved.size() - 2, 2, "V1");
    if (c.saved_mode) save_state(saved, c.saved_mode);

    auto found =
        discover_models_inner({.gateway = service_.origin(), .key = c.typed_key, .use_saved_key = c.use_saved_key});
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(found->used_saved_key, c.expected_used);
    auto bearer = sent_authorization("/v1/models");
    // Comparing optionals covers both directions: a missing header fails where a key is expected,
    // and a header fails where none is.
    EXPECT_EQ(bearer, c.expected_bearer ? std::optional("Bearer " + *c.expected_bearer) : std::nullopt);
  }
}

// A saved key never follows a new address, and a refusal of the keyless request says so.
TEST_F(DiscoveryTest, NoKeyGoesToANewAddressAndTheRefusalSaysSo) {
  // The first prefix belongs to a request without a key while a static key is saved for another
  // address. The second covers a request without a key when no such key exists.
  const std::string stays = "未发送访问密钥（已保存的密钥只用于原来的服务地址，不会发给新地址）：";
  const std::string no_key = "未发送访问密钥：";
  const std::string refused = "GET /models 鉴权失败（HTTP 401），请检查 Access Key";
  struct Case {
    const char* name;
    const char* saved_mode;  // saved for another address; nullptr: no saved state
    std::string typed_key;
    int status;
    std::string begins;  // how the failure text begins
  };
  // The prefixes belong to 401 and 403 on a request without a key. With a typed key the key itself
  // was refused, and a 500 says nothing about keys, so both keep the plain text.
  const Case cases[] = {
      {"saved key elsewhere", "static", "", 401, stays + refused},
      {"saved key elsewhere, 403", "static", "", 403, stays + "GET /models 鉴权失败（HTTP 403）"},
      {"saved without key elsewhere", "none", "", 401, no_key + refused},
      {"nothing saved", nullptr, "", 401, no_key + refused},
      {"a typed key refused is the key's fault", "static", "sk-typed", 401, refused},
      {"other failures stay as they are", "static", "", 500, "GET /models 返回 HTTP 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths_.runtime);
    if (c.saved_mode) save_state("http://elsewhere.example/v1", c.saved_mode);
    service_.on("GET", "/v1/models", FakeReply::json(R"({"error":{"message":"no"}})", c.status));
    // The log grows from row to row, so the check below is for exactly one more request. A second
    // attempt with the saved key would show up there.
    const std::size_t before = service_.requests_to("/v1/models").size();

    auto found = discover_models_inner({.gateway = service_.origin(), .key = c.typed_key, .use_saved_key = true});
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().rfind(c.begins, 0), 0u) << found.error();
    ASSERT_EQ(service_.requests_to("/v1/models").size(), before + 1);
    EXPECT_EQ(sent_authorization("/v1/models"),
              c.typed_key.empty() ? std::nullopt : std::optional("Bearer " + c.typed_key));
  }
}

TEST_F(DiscoveryTest, PlatformKeyIsConfirmedBeforeTheModelList) {
  service_.on("POST", "/api/v1/tokens/verify", [](const fakes::RecordedRequest& request) {
    auto body = core::parse_json(request.body);
    // Parsing is checked first, since the body may be dereferenced only when it parsed.
    bool good = body.ok() && (*body)["token"] == "pv-good";
    return FakeReply::json(good ? R"({"valid":true})" : R"({"valid":false})");
  });

  // With no address, the platform prefix of the key selects the platform's gateway, here the fake
  // itself. The blanks around the key must be gone before it is confirmed and sent.
  auto found = discover_models_inner({.gateway = "", .key = " pv-good ", .use_saved_key = false});
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->gateway, service_.base_url());
  auto requests = service_.requests();
  // Stops the test before the fixed indexes below could run past the end of the log.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/v1/tokens/verify");
  EXPECT_EQ(requests[1].path, "/v1/models");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer pv-good");
  // The root of the platform gateway is the platform base.
  EXPECT_EQ(service_.requests_to("/api/v1/models/pricing").size(), 1u);

  auto refused = discover_models_inner({.gateway = "", .key = "pv-bad", .use_saved_key = false});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "平台 token 无效或已吊销，请重新获取 Access Key");
  // Still the one request from the successful run: a refused key ends discovery before the model
  // list is asked for.
  EXPECT_EQ(service_.requests_to("/v1/models").size(), 1u);
}

TEST_F(DiscoveryTest, Failures) {
  auto scheme = discover_models_inner({.gateway = "ftp://host/", .key = "", .use_saved_key = false});
  ASSERT_FALSE(scheme.ok());
  EXPECT_EQ(scheme.error(), "模型服务地址必须使用 http:// 或 https://");

  // Nothing is expected to listen on port 1 of the loopback address, so the connection itself
  // fails and no HTTP status is involved.
  auto refused = discover_models_inner({.gateway = "http://127.0.0.1:1", .key = "", .use_saved_key = false});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("无法连接模型服务：", 0), 0u) << refused.error();

  // A reply that is well formed but lists no model is a failure, since there would be nothing to
  // choose from.
  service_.on("GET", "/v1/models", FakeReply::json(R"({"data":[]})"));
  auto empty = discover_models_inner({.gateway = service_.origin(), .key = "", .use_saved_key = false});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "模型服务 /models 没有返回可用模型");

  // A saved key that cannot be read.
  InstallState state = save_state(service_.base_url(), "static");
  // The state still promises a key, so its absence has to be an error. Going on without the key
  // would hide the cause behind a refusal by the service.
  fs::remove(*state.key_path);
  auto unusable = discover_models_inner({.gateway = service_.origin(), .key = "", .use_saved_key = true});
  ASSERT_FALSE(unusable.ok());
  EXPECT_EQ(unusable.error().rfind("Read gateway secret: ", 0), 0u) << unusable.error();

  // No home directory fails also with a typed key.
  ::unsetenv("HOME");
  // Comes last because HOME stays unset for the rest of this test. SetUp sets it again for the
  // next one.
  auto homeless = discover_models_inner({.gateway = service_.origin(), .key = "sk-typed", .use_saved_key = false});
  ASSERT_FALSE(homeless.ok());
  EXPECT_EQ(homeless.error(), "无法确定当前用户目录");
}

// The setup's bound on a typed key, checked before anything is sent (also to the platform, for a
// key with its prefix); the bound itself, trimmed, still goes out.
TEST_F(DiscoveryTest, KeyLongerThanTheSetupsBoundIsRefusedBeforeAnyRequest) {
  // Only the successful call at the end uses this reply. The refused calls must not reach it.
  service_.on("GET", "/v1/models", FakeReply::json(R"({"data":[{"id":"m"}]})"));
  const std::string at_bound(secrets::kMaxAccessKeyBytes, 'k');
  // Two keys are far too long, one of them with the platform prefix. The other two are one byte
  // over the bound, and the blanks around the last show that the limit applies to the trimmed key
  // as well.
  for (const std::string& key : {"sk-" + std::string(100'000, 'k'), "pv-" + std::string(10'000'000, 'k'),
                                 at_bound + "k", " " + at_bound + "k "}) {
    SCOPED_TRACE(key.size());
    // The empty address matters for the key with the platform prefix, which would otherwise go to
    // the platform for confirmation.
    for (const std::string& gateway : {service_.origin(), std::string()}) {
      auto refused = discover_models_inner({.gateway = gateway, .key = key, .use_saved_key = false});
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error(), "Access Key 长度异常");
    }
    // The same keys go through the setup's option check, so that discovery and setup cannot drift
    // apart in limit or wording.
    SetupOptions typed;
    typed.gateway = service_.origin();
    typed.key = key;
    auto setup = resolve_options(typed);
    ASSERT_FALSE(setup.ok());
    EXPECT_EQ(setup.error(), "Access Key 长度异常");  // the setup's own text
  }
  // Covers each path of the fake at once, the platform's verification included.
  EXPECT_TRUE(service_.requests().empty());

  // With its two blanks the text is two bytes over the bound, yet it is accepted because trimming
  // comes before measuring.
  auto found =
      discover_models_inner({.gateway = service_.origin(), .key = " " + at_bound + " ", .use_saved_key = false});
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(sent_authorization("/v1/models"), "Bearer " + at_bound);
}

TEST_F(DiscoveryTest, EmptyAddressWithoutKeyIsTheLocalOllama) {
  FakeModelService ollama(11434);
  // The port is fixed by the default address under test, so the fake cannot move to a free one. A
  // port of 0 shows that it could not be taken, and the test is skipped and not failed.
  if (ollama.port() == 0) GTEST_SKIP() << "port 11434 is in use on this machine";
  auto found = discover_models_inner({.gateway = "", .key = "", .use_saved_key = false});
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->gateway, "http://127.0.0.1:11434/v1");
  EXPECT_EQ(ollama.requests_to("/v1/models").size(), 1u);
}

TEST(ServiceRoot, TakesOffEveryTrailingV1) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.example.com/v1", "https://api.example.com"},
      {"https://api.example.com/v1/v1", "https://api.example.com"},
      {"http://127.0.0.1:8080/openai/v1", "http://127.0.0.1:8080/openai"},
      {"http://h/V1/v1", "http://h/V1"},
  };
  for (const auto& [gateway, root] : cases) EXPECT_EQ(service_root(gateway), root) << gateway;
}

TEST(GatewayProbeRequestJson, ObjectAndArrayForms) {
  struct Case {
    const char* json;
    std::optional<GatewayProbeRequest> expected;  // none: rejected
  };
  // The object form needs a gateway text, which may be empty, and ignores unknown keys. The array
  // form goes by position with one to three items, and items left off take the defaults. A value
  // of the wrong type is rejected, not converted.
  const Case cases[] = {
      {R"({"gateway":"http://h"})", GatewayProbeRequest{"http://h", "", false}},
      {R"({"gateway":"","key":"k","useSavedKey":true,"other":1})", GatewayProbeRequest{"", "k", true}},
      {R"(["g"])", GatewayProbeRequest{"g", "", false}},
      {R"(["g","k",true])", GatewayProbeRequest{"g", "k", true}},
      {R"({"key":"k"})", std::nullopt},
      {R"({"gateway":null})", std::nullopt},
      {R"({"gateway":"g","useSavedKey":"yes"})", std::nullopt},
      {R"({"gateway":"g","key":7})", std::nullopt},
      {R"([])", std::nullopt},
      {R"(["g","k",true,1])", std::nullopt},
      {R"("g")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto parsed = core::parse_json(c.json);
    ASSERT_TRUE(parsed.ok());
    auto request = gateway_probe_request_from_json(*parsed);
    // The error is read only after ok() has returned false, so a successful result is not asked
    // for one.
    ASSERT_EQ(request.ok(), c.expected.has_value()) << (request.ok() ? "" : request.error());
    // For a rejected row there is no request to compare, and reading one would use a failed
    // result.
    if (!c.expected) continue;
    EXPECT_EQ(request->gateway, c.expected->gateway);
    EXPECT_EQ(request->key, c.expected->key);
    EXPECT_EQ(request->use_saved_key, c.expected->use_saved_key);
  }
}

// Revalidation of the saved service: only the Responses verification may change.
class RevalidationTest : public DiscoveryTest {
 protected:
  // State and config.toml are written from the same record, so they agree. Revalidation refuses to
  // start if they do not, which is why tests spoil one of them only after this call.
  InstallState configure(const std::string& token_mode = "static") {
    InstallState state = save_state(service_.base_url(), token_mode);
    EXPECT_TRUE(write_codex_config(paths_.codex_config, state,
                                   TokenHelperCommand{"/opt/tessaly", {"--tessaly-token-helper", "/x/config.json"}})
                    .ok());
    return state;
  }
  // Reads from disk each time, so the tests see what revalidation stored. A failed read is
  // recorded and gives an empty state, which keeps the checks that follow from using a failed
  // result.
  InstallState current() {
    auto state = read_state(paths_.runtime);
    EXPECT_TRUE(state.ok());
    return state.ok() ? *state : InstallState{};
  }
};

TEST_F(RevalidationTest, SuccessRenewsOnlyTheVerification) {
  InstallState before = configure();
  auto message = revalidate_saved_router();
  ASSERT_TRUE(message.ok()) << message.error();
  // The saved protocol was json, so sse here and in the state comes from the new request.
  EXPECT_EQ(*message, "模型服务已重新验证，模型 gpt-test 可用，协议为 sse");

  InstallState after = current();
  EXPECT_EQ(after.responses_protocol, "sse");
  ASSERT_TRUE(after.responses_verified_at);
  EXPECT_NE(after.responses_verified_at, before.responses_verified_at);
  EXPECT_TRUE(after.responses_verified_at->ends_with("Z")) << *after.responses_verified_at;
  // The two fields that may change are set back to their old values, so one comparison shows that
  // everything else stayed the same.
  after.responses_verified_at = before.responses_verified_at;
  after.responses_protocol = before.responses_protocol;
  EXPECT_EQ(after, before);
  EXPECT_EQ(sent_authorization("/v1/responses"), "Bearer sk-saved");
}

TEST_F(RevalidationTest, WithdrawsTheVerificationWhenTheModelIsGoneOrTheRequestFails) {
  struct Case {
    const char* name;
    std::optional<FakeReply> models;
    std::optional<FakeReply> responses;
    std::string expected_error;
  };
  const Case cases[] = {
      {"model gone", FakeReply::json(FakeModelService::models_body({"other"})), std::nullopt,
       "模型服务未返回已配置模型“gpt-test”，请返回配置页重新选择"},
      {"request fails", std::nullopt, FakeReply::json(R"({"error":{"message":"boom"}})", 500),
       "POST /responses 返回 HTTP 500：boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each row, because the list without the model from the first row would otherwise
    // still answer the second, which needs the model to be found.
    service_.on("GET", "/v1/models", c.models.value_or(FakeReply::json(FakeModelService::models_body({"gpt-test"}))));
    if (c.responses) service_.on("POST", "/v1/responses", *c.responses);
    // Saves a verified state again for each row, so that there is something to withdraw.
    InstallState before = configure();

    auto message = revalidate_saved_router();
    ASSERT_FALSE(message.ok());
    EXPECT_EQ(message.error(), c.expected_error);
    InstallState after = current();
    EXPECT_FALSE(after.responses_verified_at);
    EXPECT_FALSE(after.responses_protocol);
    // The expected state is the old one without its verification. Any other field that changed
    // fails the comparison.
    before.responses_verified_at.reset();
    before.responses_protocol.reset();
    EXPECT_EQ(after, before);
  }
}

// config.toml's `model` changed by hand over the saved service: the model Codex uses is the one
// looked up and sent, and the verification stands or goes with it.
TEST_F(RevalidationTest, ChecksTheModelTheUserChoseInConfigToml) {
  struct Case {
    const char* name;
    // The state names gpt-test while config.toml will name gpt-mine, so only the second row lacks
    // the model that is looked up.
    std::vector<std::string> listed;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"listed", {"gpt-test", "gpt-mine"}, std::nullopt},
      {"not listed", {"gpt-test"}, "模型服务未返回已配置模型“gpt-mine”，请返回配置页重新选择"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.on("GET", "/v1/models", FakeReply::json(FakeModelService::models_body(c.listed)));
    // Writes the state and the provider settings anew, which also puts gpt-test back into
    // config.toml after the edit of the row before.
    configure();
    std::string text = read_bytes(paths_.codex_config).value();
    const auto at = text.find("model = \"gpt-test\"");
    ASSERT_NE(at, std::string::npos) << text;
    // The 18 characters are the whole of model = "gpt-test": 8 up to the quote and 10 for the
    // quoted name. A different test model needs a new length.
    text.replace(at, 18, "model = \"gpt-mine\"");
    transaction::testing::write_bytes(paths_.codex_config, text);
    // The log still holds the request of the earlier row, so the checks compare with this count.
    const std::size_t probes = service_.requests_to("/v1/responses").size();

    auto message = revalidate_saved_router();
    if (c.error) {
      ASSERT_FALSE(message.ok());
      EXPECT_EQ(message.error(), *c.error);
      EXPECT_FALSE(current().responses_verified_at);
      // The lookup comes before the Responses request, so a model that is not listed is never
      // sent.
      EXPECT_EQ(service_.requests_to("/v1/responses").size(), probes);
      continue;
    }
    ASSERT_TRUE(message.ok()) << message.error();
    EXPECT_EQ(*message, "模型服务已重新验证，模型 gpt-mine 可用，协议为 sse");
    const auto sent = service_.requests_to("/v1/responses");
    ASSERT_EQ(sent.size(), probes + 1);
    // A body that does not parse becomes an empty JSON value, which fails the comparison without
    // ending the test run.
    EXPECT_EQ(core::parse_json(sent.back().body).value_or(core::Json())["model"], "gpt-mine");
    EXPECT_TRUE(current().responses_verified_at);
    // The verification is renewed for the user's choice, but that choice is not copied into the
    // saved state.
    EXPECT_EQ(current().model, "gpt-test");
  }
}

TEST_F(RevalidationTest, FailuresBeforeTheModelListLeaveTheStateUntouched) {
  // Nothing has been saved yet, so this is the failure to read the state. It has to stay ahead of
  // the first configure call.
  auto missing = revalidate_saved_router();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("读取模型服务设置失败: ", 0), 0u) << missing.error();

  configure();
  // Hand-edited: the provider points elsewhere.
  std::string text = read_bytes(paths_.codex_config).value();
  // The base URL must occur in the text that configure has just written, since replace throws if
  // find gives no position.
  text.replace(text.find(service_.base_url()), service_.base_url().size(), "http://elsewhere.example/v1");
  transaction::testing::write_bytes(paths_.codex_config, text);
  const auto state_bytes = read_bytes(paths_.runtime / "config.json");
  auto mismatch = revalidate_saved_router();
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error(), "当前 Codex 配置与助手状态不一致，请先恢复或重新配置");
  // Compares the raw bytes, so even rewriting the same values in another form would be noticed.
  EXPECT_EQ(read_bytes(paths_.runtime / "config.json"), state_bytes);

  // Restores the matching address; otherwise the mismatch above would end the next run before it
  // asked for the model list.
  configure();
  service_.on("GET", "/v1/models", FakeReply::json("{}", 503));
  auto unlisted = revalidate_saved_router();
  ASSERT_FALSE(unlisted.ok());
  EXPECT_EQ(unlisted.error(), "GET /models 返回 HTTP 503");
  // A 503 leaves open whether the model still exists, so the verification stays. It is withdrawn
  // when a list arrives without the model or when the Responses request fails.
  EXPECT_TRUE(current().responses_verified_at);
  // Covers the whole test: none of the three failures got as far as sending a request with the
  // model.
  EXPECT_TRUE(service_.requests_to("/v1/responses").empty());
}

}  // namespace
}  // namespace tessaly::setup
