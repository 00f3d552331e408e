/*
 * Runs the deep diagnosis against a throwaway home folder and a loopback model service, and pins
 * the report it gives. A test first performs a real setup, then damages a file, edits config.toml
 * or changes a service reply, and then runs the diagnosis. The fixture snapshots the home folder
 * around the run, so a diagnosis that writes outside the cache folder fails the test. Because
 * setup and diagnosis talk to the same service, request counts are taken after setup and compared
 * as differences. Two tests at the end need no fixture: one checks how failure texts map to hints,
 * the other a run without a home folder.
 */
#include "status/diagnostics_deep.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/event_sink.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "fakes/fake_model_service.hpp"
#include "fakes/test_files.hpp"
#include "official_app/official_app.hpp"
#include "platform/process_launcher.hpp"
#include "setup/install_state.hpp"
#include "setup/setup_options.hpp"
#include "setup/setup_run.hpp"
#include "transaction/managed_files.hpp"

namespace tessaly::status {
namespace {

namespace fs = std::filesystem;
using core::Json;
using fakes::FakeModelService;
using fakes::FakeReply;
using fakes::read_file;
using fakes::write_file;

// Every file under `dir` with its bytes and mode.
// The files under `dir` but the program's cache folder, whose kept answers a read may write.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  // Maps path to "mode:bytes" for a regular file and to the mode alone for anything else. Two
  // snapshots are equal when paths, permissions and contents agree; timestamps are not compared,
  // so a rewrite with the same bytes goes unnoticed.
  std::map<std::string, std::string> files;
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // The first test drops the folder entry itself, the second what lies below it. The trailing
    // slash in the second keeps a sibling such as ".cache-old" in the snapshot.
    if (entry.path() == dir / ".cache" || entry.path().string().starts_with((dir / ".cache/").string())) continue;
    const std::string mode = std::to_string(fakes::mode_of(entry.path()));
    files[entry.path().string()] = entry.is_regular_file() ? mode + ":" + read_file(entry.path()) : mode;
  }
  return files;
}

// Takes the report through its compact text and parses it again, so the tests compare what a
// reader of the serialized report would get. A failed run is recorded as a test failure and gives
// a null value.
Json report_json() {
  auto report = run_deep_diagnosis_inner();
  EXPECT_TRUE(report.ok()) << (report.ok() ? "" : report.error());
  if (!report.ok()) return Json();
  return Json::parse(core::to_compact(report->to_json()));
}

// The ids and statuses of a report's items, "config:pass gateway:pass ...".
std::string shape(const Json& report) {
  // Keeps the order of the items, so comparing the result also pins where a run stopped:
  // "config:pass key:fail" means that nothing was reported after the key.
  std::string out;
  for (const auto& item : report["items"]) {
    if (!out.empty()) out += ' ';
    out += item["id"].get<std::string>() + ":" + item["status"].get<std::string>();
  }
  return out;
}

// A temporary HOME with the stand-in official app, and one loopback service that is both the
// model service and the platform.
class DeepDiagnosis : public ::testing::Test {
 public:
  // The environment has to be in place before resolve_paths at the end, because paths_ must
  // describe the temporary home and not that of the person running the tests.
  void SetUp() override {
    char tmpl[] = "/tmp/tessaly-deep-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    fs::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
    // Values inherited from the developer's shell could point the code at other folders or send
    // the loopback requests through a proxy.
    for (const char* name : {"USERPROFILE", "CODEX_HOME", "ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy",
                             "HTTP_PROXY", "http_proxy"})
      unsetenv(name);
    fs::create_directories(root_ / "Applications");
    // This setting outlives the fixture object, so TearDown has to reset it; otherwise later tests
    // would keep a folder that has been deleted.
    official_app::set_system_applications_dir(root_ / "Applications");
    service_ = std::make_unique<FakeModelService>();
    ASSERT_GT(service_->port(), 0);
    // Two models are offered: the healthy report counts them, and a later test switches
    // config.toml to the second one.
    service_->on("GET", FakeModelService::kModelsPath,
                 FakeReply::json(FakeModelService::models_body({"gpt-test", "gpt-other"})));
    setenv("TESSALY_PLATFORM_API_BASE", service_->origin().c_str(), 1);
    platform::RunOutcome app =
        platform::run_and_wait("/bin/sh", {std::string(TESSALY_SOURCE_DIR) + "/scripts/make-official-app.sh", "--dir",
                                           (home_ / "Applications").string(), "--version", "1.0.0"});
    ASSERT_EQ(app.exit_code, 0) << app.error;
    auto paths = core::resolve_paths();
    ASSERT_TRUE(paths.ok());
    paths_ = *paths;
  }
  // HOME and XDG_DATA_HOME still name the deleted folder afterwards; the next SetUp of this
  // fixture overwrites both.
  void TearDown() override {
    official_app::set_system_applications_dir(std::nullopt);
    unsetenv("TESSALY_PLATFORM_API_BASE");
    fs::remove_all(root_);
  }

  // Goes through the real option resolving and setup, so the diagnosis examines files as setup
  // writes them rather than handmade copies. An ASSERT here leaves this helper alone, which is why
  // callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test too.
  void set_up_codex(const std::string& key, bool no_auth = false) {
    setup::SetupOptions typed;
    typed.gateway = service_->origin();
    typed.model = "gpt-test";
    typed.key = key;
    typed.no_auth = no_auth;
    auto options = setup::resolve_options(typed);
    ASSERT_TRUE(options.ok()) << options.error();
    core::NullEventSink sink;
    setup::InstallerFinished finished = setup::run_setup(sink, *options);
    ASSERT_TRUE(finished.success) << finished.to_compact_json();
  }

  // Runs the diagnosis and checks that it changed nothing on disk.
  Json diagnose() {
    // The snapshot is taken just before the run, after the test has made its own edits, so those
    // do not count as changes. EXPECT rather than ASSERT lets the report still reach the caller.
    const auto before = tree_of(home_);
    Json report = report_json();
    EXPECT_EQ(tree_of(home_), before);
    return report;
  }

  // Counts from the creation of the service, setup's requests included, so callers compare with an
  // earlier count. It must not be called after a test has reset service_.
  std::size_t count(const char* path) const { return service_->requests_to(path).size(); }

  fs::path root_, home_;
  core::InstallerPaths paths_;
  std::unique_ptr<FakeModelService> service_;
};

TEST_F(DeepDiagnosis, HealthyPlatformServicePassesFourItemsWithOneRequestOfEachKind) {
  service_->on("POST", FakeModelService::kVerifyPath,
               FakeReply::json(R"({"valid":true,"plan":"pro","balance":12,"today_requests":3,"today_tokens":400,
                                  "daily_quota":100,"daily_tokens":-1})"));
  // The "pv-" key matters: with the "sk-" keys of other tests the same service address gives
  // billing:skipped and no figures.
  ASSERT_NO_FATAL_FAILURE(set_up_codex("pv-diag-key"));
  const auto models = count(FakeModelService::kModelsPath);
  const auto verify = count(FakeModelService::kVerifyPath);
  const auto probes = count(FakeModelService::kResponsesPath);

  Json report = diagnose();
  // The whole report is compared, so an added, missing or renamed field fails too. From the reply,
  // 3 of 100 requests become "3/100", and 400 tokens against a quota of -1 become "400/不限".
  EXPECT_EQ(report, Json::parse(R"({"schemaVersion":1,"ok":true,
      "summary":"全部检查通过：Codex 的真实调用路径工作正常","items":[
      {"id":"config","name":"Codex 配置一致性","status":"pass","detail":"config.toml 与助手设置一致（模型 gpt-test）"},
      {"id":"gateway","name":"网关连通","status":"pass","detail":"模型列表可用（2 个模型）"},
      {"id":"billing","name":"计费预检","status":"pass","detail":"套餐 pro · 今日 3/100 次、400/不限 tokens · 积分余额 12"},
      {"id":"probe","name":"真实请求测试","status":"pass","detail":"模型 gpt-test 请求成功（协议 sse）"}]})"));
  // Exact differences, so a repeated request to one of these paths would fail the test.
  EXPECT_EQ(count(FakeModelService::kModelsPath), models + 1);
  EXPECT_EQ(count(FakeModelService::kVerifyPath), verify + 1);
  EXPECT_EQ(count(FakeModelService::kResponsesPath), probes + 1);
  // Walks the full record for this path, so a request that setup sent there must carry the saved
  // key as well.
  for (const auto& request : service_->requests_to(FakeModelService::kResponsesPath))
    EXPECT_EQ(request.header("authorization"), "Bearer pv-diag-key");
}

TEST_F(DeepDiagnosis, RunsThatEndEarly) {
  struct Case {
    const char* name;
    // Runs after a successful setup and breaks one thing in it. It receives the fixture because
    // the table is built from lambdas that capture nothing.
    std::function<void(DeepDiagnosis&)> arrange;
    const char* shape;
    const char* summary;
    const char* last_detail;
    bool detail_prefix = false;  // the detail begins with last_detail
  };
  // Shared by the missing and the unreadable install state: in both, config.toml still names the
  // provider while the saved settings cannot be used.
  const char* stale =
      "config.toml 仍指向助手的模型服务，但助手保存的服务设置已不存在，Codex 会因此无法启动。"
      "请在「诊断与修复」中移除失效的助手设置，或在「开始使用」重新完成设置。";
  const Case cases[] = {
      {"no install state, no managed provider",
       [](DeepDiagnosis& t) {
         // With config.toml gone as well, no reference to the provider is left, so the advice is
         // the plain "not set up yet" text instead of the stale one.
         fs::remove(setup::state_path(t.paths_.runtime));
         fs::remove(t.paths_.codex_config);
       },
       "config:fail", "发现问题：Codex 配置一致性", "尚未完成模型服务设置，请先在「开始使用」完成配置。"},
      // config.toml still names the provider: Codex does not start, which is more than "not set up".
      {"no install state", [](DeepDiagnosis& t) { fs::remove(setup::state_path(t.paths_.runtime)); }, "config:fail",
       "发现问题：Codex 配置一致性", stale},
      {"unreadable install state", [](DeepDiagnosis& t) { write_file(setup::state_path(t.paths_.runtime), "{"); },
       "config:fail", "发现问题：Codex 配置一致性", stale},
      // Every operation stops at it, a new setup too: saving the setup again is no advice.
      {"damaged transaction record",
       [](DeepDiagnosis& t) { write_file(t.paths_.runtime / "transaction.active.json", "{"); }, "config:fail",
       "发现问题：Codex 配置一致性", "TRANSACTION_RECORD_DAMAGED: 配置事务记录 ", true},
      {"empty key file", [](DeepDiagnosis& t) { write_file(t.paths_.runtime / transaction::kRouterSecretFile, " \n"); },
       "config:pass key:fail", "发现问题：密钥读取", "无法读取已保存的 Access Key：Gateway secret is empty"},
      {"service down", [](DeepDiagnosis& t) { t.service_.reset(); }, "config:pass gateway:fail", "发现问题：网关连通",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders go before the new setup, so the damage done by the previous case cannot reach
    // this one.
    fs::remove_all(paths_.runtime);
    fs::remove_all(paths_.codex_config.parent_path());
    // A case that follows one which dropped the service needs a new one. Its origin may differ, so
    // the platform variable is set again before setup uses it.
    if (!service_) {
      service_ = std::make_unique<FakeModelService>();
      setenv("TESSALY_PLATFORM_API_BASE", service_->origin().c_str(), 1);
    }
    ASSERT_NO_FATAL_FAILURE(set_up_codex("sk-diag-secret"));
    c.arrange(*this);
    const std::size_t before = service_ ? service_->requests().size() : 0;
    Json report = diagnose();
    EXPECT_EQ(shape(report), c.shape);
    EXPECT_EQ(report["ok"], false);
    EXPECT_EQ(report["summary"], c.summary);
    if (c.last_detail && c.detail_prefix) {
      // The rest of this detail varies, so the test checks its beginning and that it advises
      // exporting a diagnostic bundle first.
      const std::string detail = report["items"].back()["detail"];
      EXPECT_TRUE(detail.starts_with(c.last_detail)) << detail;
      EXPECT_NE(detail.find("请先导出诊断包"), std::string::npos) << detail;
    } else if (c.last_detail) {
      EXPECT_EQ(report["items"].back()["detail"], c.last_detail);
    }
    if (service_) {
      // The total over all paths is unchanged, so these runs ended before the network. That
      // includes the empty key file, where the configuration itself had passed.
      EXPECT_EQ(service_->requests().size(), before);  // nothing was asked
    }
    if (!service_) {
      // The connection error after this prefix is left unchecked, which is why the table holds
      // nullptr for the case.
      const std::string detail = report["items"].back()["detail"];
      EXPECT_TRUE(detail.starts_with("无法连接模型服务：")) << detail;
    }
  }
}

// After a setup, edits by hand: a model the user chose over the saved service is what Codex uses
// and what the test request sends; a provider of the user's own is named, not called damaged, and the
// saved service is still examined; any other difference is a mismatch.
TEST_F(DeepDiagnosis, HandEditedConfigStillExaminesTheService) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    const char* append;  // after the file's last line
    const char* config_status;
    const char* config_detail;
    const char* probed_model;
    const char* summary;
  };
  // The edits give the three outcomes pass, warn and fail. The provider "mine" has an address of
  // its own, so the requests counted at the fake service below show that the saved service was
  // examined and not that one.
  const Case cases[] = {
      {"another model", "model = \"gpt-test\"", "model = \"gpt-other\"", "", "pass",
       "config.toml 使用助手设置的模型服务，模型是你在 config.toml 中选的 gpt-other（助手保存的是 gpt-test）",
       "gpt-other", "全部检查通过：Codex 的真实调用路径工作正常"},
      {"the user's own provider", "model_provider = \"tessaly_router\"", "model_provider = \"mine\"",
       "\n[model_providers.mine]\nname = \"Mine\"\nbase_url = \"http://127.0.0.1:9/v1\"\n", "warn",
       "Codex 正在使用你自己的模型服务 mine（config.toml 的 model_provider），没有使用助手设置的服务，无需修复。"
       "下面检查的是助手保存的服务；如需改用它，请在「模型接入」完成设置。",
       "gpt-test", "助手保存的服务检查通过；Codex 正在使用你自己的模型服务 mine"},
      {"another wire protocol", "wire_api = \"responses\"", "wire_api = \"chat\"", "", "fail",
       "config.toml 与助手保存的设置不一致（可能被手工修改或损坏）。Codex 实际用的配置和诊断对象不同，"
       "请在「开始使用」重新保存设置。",
       "gpt-test", "发现问题：Codex 配置一致性"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / ".codex");
    fs::remove_all(paths_.runtime);
    ASSERT_NO_FATAL_FAILURE(set_up_codex("sk-diag-secret"));
    std::string text = read_file(paths_.codex_config);
    std::string line = c.from;
    auto at = text.find(line);
    // Without this check, a change in how setup writes the line would leave the file unedited, and
    // the case would no longer test its edit.
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, line.size(), c.to);
    // The addition goes to the end because in TOML a table header claims the keys that follow it;
    // placed earlier, it would swallow top-level settings.
    write_file(paths_.codex_config, text + c.append);
    const std::size_t probes = count(FakeModelService::kResponsesPath);

    Json report = diagnose();
    // Even the failing configuration does not end the run here: the saved settings can still be
    // read, so gateway and probe are examined, unlike in the cases that end early.
    EXPECT_EQ(shape(report), std::string("config:") + c.config_status + " gateway:pass billing:skipped probe:pass");
    EXPECT_EQ(report["items"][0]["detail"], c.config_detail);
    EXPECT_EQ(report["items"][2]["detail"], "非平台网关，无计费信息");
    EXPECT_EQ(report["items"][3]["detail"], std::string("模型 ") + c.probed_model + " 请求成功（协议 sse）");
    const auto sent = service_->requests_to(FakeModelService::kResponsesPath);
    ASSERT_EQ(sent.size(), probes + 1);
    // Looks into the body that was sent, so the model named in the report must also be the one
    // requested.
    EXPECT_EQ(Json::parse(sent.back().body)["model"], c.probed_model);
    // A warning leaves the report ok; among these cases just "fail" turns it false.
    EXPECT_EQ(report["ok"], std::string(c.config_status) != "fail");
    EXPECT_EQ(report["summary"], c.summary);
  }
}

// The file matches the saved setup, but Codex could not start (no catalog) or would send no key
// (the helper program is gone): the configuration check fails and says which.
TEST_F(DeepDiagnosis, ConfigNamingACatalogOrHelperCodexCannotUseFails) {
  struct Case {
    const char* name;
    std::function<void(DeepDiagnosis&)> arrange;
    const char* detail_start;
  };
  const Case cases[] = {
      {"catalog removed", [](DeepDiagnosis& t) { fs::remove(t.paths_.runtime / "models.json"); },
       "Codex 使用的模型目录 "},
      {"catalog not JSON", [](DeepDiagnosis& t) { write_file(t.paths_.runtime / "models.json", "{\"models\": ["); },
       "Codex 使用的模型目录 "},
      {"helper moved",
       [](DeepDiagnosis& t) {
         std::string text = read_file(t.paths_.codex_config);
         auto at = text.find("command = \"");
         ASSERT_NE(at, std::string::npos) << text;
         // 11 is the length of `command = "`, so the text lands right after the opening quote:
         // "/a/helper" becomes "/moved/a/helper", a path at which no program exists.
         text.insert(at + 11, "/moved");
         write_file(t.paths_.codex_config, text);
       },
       "config.toml 中的 Token Helper 程序 /moved/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / ".codex");
    fs::remove_all(paths_.runtime);
    ASSERT_NO_FATAL_FAILURE(set_up_codex("sk-diag-secret"));
    c.arrange(*this);
    Json report = diagnose();
    // The service itself is fine, so the later items pass and the summary names the configuration
    // alone.
    EXPECT_EQ(shape(report), "config:fail gateway:pass billing:skipped probe:pass");
    const std::string detail = report["items"][0]["detail"];
    EXPECT_TRUE(detail.starts_with(c.detail_start)) << detail;
    EXPECT_TRUE(detail.ends_with("请在「开始使用」重新保存设置。")) << detail;
    // The detail quotes parts of the configuration, and the saved key must not be among them.
    EXPECT_EQ(detail.find("sk-diag-secret"), std::string::npos);
    EXPECT_EQ(report["ok"], false);
    EXPECT_EQ(report["summary"], "发现问题：Codex 配置一致性");
  }
}

TEST_F(DeepDiagnosis, ServiceWithoutKeySendsNoAuthorization) {
  // An empty key is accepted together with no_auth set to true.
  ASSERT_NO_FATAL_FAILURE(set_up_codex("", true));
  const std::size_t before = service_->requests().size();
  Json report = diagnose();
  EXPECT_EQ(shape(report), "config:pass gateway:pass billing:skipped probe:pass");
  auto requests = service_->requests();
  // The two requests are the model list and the test request; the skipped billing check sends
  // none. The loop starts at `before`, so setup's requests are left out.
  ASSERT_EQ(requests.size(), before + 2);
  for (std::size_t i = before; i < requests.size(); ++i) EXPECT_FALSE(requests[i].header("authorization"));
}

TEST_F(DeepDiagnosis, BillingFromThePlatformsFigures) {
  struct Case {
    const char* reply;  // the verification's answer; empty: HTTP 500
    const char* status;
    const char* detail;
  };
  // A quota of -1 is unlimited, so 999 requests pass with no balance. A blank or absent plan shows
  // as "free". One quota used up is enough to need credits: 10 of 10 requests passes because the
  // balance is 5, while 1000 of 1000 tokens with balance 0 fails although 9 requests remain.
  // Absent figures count as 0, and 0 of 0 counts as used up. A balance of -3 does no harm while 2
  // of 10 requests are used.
  const Case cases[] = {
      {R"({"valid":true,"plan":"pro","daily_quota":-1,"daily_tokens":-1,"today_requests":999,"today_tokens":99999})",
       "pass", "套餐 pro · 今日 999/不限 次、99999/不限 tokens · 积分余额 0"},
      {R"({"valid":true,"plan":" ","daily_quota":10,"daily_tokens":1000,"today_requests":10,"today_tokens":5,
           "balance":5})",
       "pass", "套餐 free · 今日 10/10 次、5/1000 tokens · 积分余额 5（免费额度已用完，将按量扣积分）"},
      {R"({"valid":true,"daily_quota":10,"daily_tokens":1000,"today_requests":1,"today_tokens":1000,"balance":0})",
       "fail",
       "套餐 free · 今日 1/10 次、1000/1000 tokens · 积分余额 0。免费额度已用完且积分余额不足，Codex "
       "请求会被拒绝：请充值积分或升级套餐。"},
      {R"({"valid":true})", "fail",
       "套餐 free · 今日 0/0 次、0/0 tokens · 积分余额 0。免费额度已用完且积分余额不足，Codex "
       "请求会被拒绝：请充值积分或升级套餐。"},
      {R"({"valid":true,"daily_quota":10,"daily_tokens":-1,"today_requests":2,"balance":-3})", "pass",
       "套餐 free · 今日 2/10 次、0/不限 tokens · 积分余额 -3"},
  };
  // One setup serves all the cases: diagnose checks that the home folder stays unchanged, so a
  // round differs from the last in its reply alone.
  ASSERT_NO_FATAL_FAILURE(set_up_codex("pv-diag-key"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    service_->on("POST", FakeModelService::kVerifyPath, FakeReply::json(c.reply));
    Json report = diagnose();
    ASSERT_EQ(shape(report), std::string("config:pass gateway:pass billing:") + c.status + " probe:pass");
    EXPECT_EQ(report["items"][2]["detail"], c.detail);
    EXPECT_EQ(report["ok"], std::string(c.status) != "fail");
  }

  // A verification that fails is only a warning.
  service_->on("POST", FakeModelService::kVerifyPath, FakeReply::json(R"({"valid":false})"));
  Json report = diagnose();
  EXPECT_EQ(shape(report), "config:pass gateway:pass billing:warn probe:pass");
  EXPECT_TRUE(report["items"][2]["detail"].get<std::string>().starts_with("无法获取计费信息：")) << report.dump();
  EXPECT_EQ(report["ok"], true);
}

TEST_F(DeepDiagnosis, FailedTestRequestGetsAHint) {
  ASSERT_NO_FATAL_FAILURE(set_up_codex("sk-diag-secret"));
  service_->on("POST", FakeModelService::kResponsesPath,
               FakeReply::json(R"({"error":{"message":"forbidden for this key"}})", 403));
  Json report = diagnose();
  EXPECT_EQ(shape(report), "config:pass gateway:pass billing:skipped probe:fail");
  const std::string detail = report["items"][3]["detail"];
  // The hint is appended after the error text. The 403 checked next is what selects the key hint,
  // as the table of hints further down shows.
  EXPECT_TRUE(detail.ends_with("。Access Key 无效或已吊销，请重新登录平台账号并一键接入。")) << detail;
  EXPECT_NE(detail.find("403"), std::string::npos) << detail;
  EXPECT_EQ(report["summary"], "发现问题：真实请求测试");

  // Config and probe both failing are named in item order.
  std::string text = read_file(paths_.codex_config);
  // The unclosed table header makes the file invalid TOML. The service is still probed and still
  // answers 403, so two items fail at once.
  write_file(paths_.codex_config, text + "\n[broken\n");
  report = diagnose();
  EXPECT_EQ(report["summary"], "发现问题：Codex 配置一致性、真实请求测试");
}

TEST(DeepDiagnosisHints, FirstMatchingRowDecides) {
  // Several texts fit more than one row, which pins the order. "Not Available (401)" gets the
  // model hint and "401: please recharge" the credit hint, so both rows come before the one for
  // the key. Codes match anywhere in the text: "84013" contains 401. A text that fits none of
  // these, such as the 502, gets the general service hint.
  const std::pair<const char*, const char*> cases[] = {
      {"HTTP 400: MODEL_NOT_ALLOWED", "该模型未在平台开放，请在模型列表中换一个模型并重新保存设置。"},
      {"model gpt-x is Not Available (401)", "该模型未在平台开放，请在模型列表中换一个模型并重新保存设置。"},
      {"HTTP 401: please recharge", "免费额度已用完且积分不足，请充值积分或升级套餐。"},
      {"insufficient_credits", "免费额度已用完且积分不足，请充值积分或升级套餐。"},
      {"HTTP 403", "Access Key 无效或已吊销，请重新登录平台账号并一键接入。"},
      {"request id 84013", "Access Key 无效或已吊销，请重新登录平台账号并一键接入。"},
      {"HTTP 502: bad gateway", "模型服务或上游异常，请稍后重试；若持续失败请联系管理员。"},
  };
  for (const auto& [failure, hint] : cases) EXPECT_EQ(probe_failure_hint(failure), hint) << failure;
}

TEST(DeepDiagnosisPaths, WithoutAHomeTheRunFails) {
  const char* home = std::getenv("HOME");
  // Copied before the environment changes, since the pointer from getenv may not survive that.
  // Later the pointer serves just to tell whether HOME was set.
  const std::string saved = home ? home : "";
  unsetenv("HOME");
  unsetenv("USERPROFILE");
  auto report = run_deep_diagnosis_inner();
  // Restored before the assertions, so a failing ASSERT cannot leave the following tests without a
  // home folder.
  if (home) setenv("HOME", saved.c_str(), 1);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error(), core::kNoHomeDirText);
}

}  // namespace
}  // namespace tessaly::status
