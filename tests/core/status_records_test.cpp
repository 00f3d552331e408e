#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/status_records.hpp"

namespace tessaly::core {
namespace {

SystemStatusV1 unconfigured() {
  SystemStatusV1 s;
  s.overall = "action_required";
  s.platform = "Linux";
  s.architecture = "x86_64";
  s.app = {"not_installed", false, "Codex", std::nullopt, "未检测到 Codex", false, "not-detected"};
  s.router = {"not_configured", false, "尚未设置", std::nullopt, std::nullopt, false, std::nullopt};
  s.config = {"missing", false, "/tmp/h/.codex/config.toml", "none", false, std::nullopt};
  s.recommended_action = {"configure_router", "开始设置"};
  s.legacy = {false, "Codex",    std::nullopt, "未检测到 Codex", false, "/tmp/h/.codex/config.toml",
              false, "尚未设置", std::nullopt, std::nullopt,     false, false,
              false};
  return s;
}

std::vector<std::string> keys(const OrderedJson& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

TEST(StatusRecords, KeyOrderOfEveryPart) {
  OrderedJson j = unconfigured().to_json();
  EXPECT_EQ(keys(j), (std::vector<std::string>{"schemaVersion",
                                               "overall",
                                               "platform",
                                               "architecture",
                                               "platformKeyPrefix",
                                               "app",
                                               "router",
                                               "config",
                                               "recommendedAction",
                                               "appInstalled",
                                               "appName",
                                               "appVersion",
                                               "appDetail",
                                               "configPresent",
                                               "configPath",
                                               "routerReachable",
                                               "routerDetail",
                                               "configuredGateway",
                                               "configuredModel",
                                               "keyConfigured",
                                               "backupAvailable",
                                               "ready"}));
  EXPECT_EQ(keys(j["app"]),
            (std::vector<std::string>{"state", "installed", "name", "version", "detail", "trusted", "source"}));
  EXPECT_EQ(keys(j["router"]), (std::vector<std::string>{"state", "reachable", "detail", "gateway", "model",
                                                         "keyConfigured", "lastVerifiedAt"}));
  EXPECT_EQ(keys(j["config"]), (std::vector<std::string>{"state", "present", "path", "effectiveSource",
                                                         "backupAvailable", "lastTransactionId"}));
  EXPECT_EQ(keys(j["recommendedAction"]), (std::vector<std::string>{"id", "label"}));
}

TEST(StatusRecords, AbsentTextsAreNullNotMissing) {
  OrderedJson j = unconfigured().to_json();
  for (const char* key : {"gateway", "model", "lastVerifiedAt"}) EXPECT_TRUE(j["router"][key].is_null()) << key;
  EXPECT_TRUE(j["app"]["version"].is_null());
  EXPECT_TRUE(j["config"]["lastTransactionId"].is_null());
  for (const char* key : {"appVersion", "configuredGateway", "configuredModel"}) EXPECT_TRUE(j[key].is_null()) << key;
}

TEST(StatusRecords, ReadyStatusCompactJson) {
  SystemStatusV1 s;
  s.overall = "ready";
  s.platform = "Linux";
  s.architecture = "x86_64";
  s.app = {"installed", true, "Codex", "1.2", "ok", true, "macos-signed-bundle"};
  s.router = {"responses_verified", true, "可用", "http://h/v1", "m", true, "2026-01-01T00:00:00Z"};
  s.config = {"verified", true, "/c", "user", true, "t1"};
  s.recommended_action = {"open_chatgpt", "打开 Codex"};
  s.legacy = {true, "Codex", "1.2", "ok", true, "/c", true, "可用", "http://h/v1", "m", true, true, true};
  EXPECT_EQ(
      s.to_compact_json(),
      R"({"schemaVersion":1,"overall":"ready","platform":"Linux","architecture":"x86_64","platformKeyPrefix":"pv-",)"
      R"("app":{"state":"installed","installed":true,"name":"Codex","version":"1.2","detail":"ok","trusted":true,"source":"macos-signed-bundle"},)"
      R"("router":{"state":"responses_verified","reachable":true,"detail":"可用","gateway":"http://h/v1","model":"m","keyConfigured":true,"lastVerifiedAt":"2026-01-01T00:00:00Z"},)"
      R"("config":{"state":"verified","present":true,"path":"/c","effectiveSource":"user","backupAvailable":true,"lastTransactionId":"t1"},)"
      R"("recommendedAction":{"id":"open_chatgpt","label":"打开 Codex"},)"
      R"("appInstalled":true,"appName":"Codex","appVersion":"1.2","appDetail":"ok","configPresent":true,"configPath":"/c",)"
      R"("routerReachable":true,"routerDetail":"可用","configuredGateway":"http://h/v1","configuredModel":"m",)"
      R"("keyConfigured":true,"backupAvailable":true,"ready":true})");
}

}  // namespace
}  // namespace tessaly::core
