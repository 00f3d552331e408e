#pragma once

// The overview status record the page receives and its parts: app, router, config and recommended action.

#include <cstdint>
#include <optional>
#include <string>

#include "core/build_config.hpp"
#include "core/json.hpp"

namespace tessaly::core {

// Every key is always written; an absent optional text is written as null.

struct AppStatusV1 {
  std::string state;  // "installed", "needs_repair", "not_installed"
  bool installed = false;
  std::string name;
  std::optional<std::string> version;
  std::string detail;
  bool trusted = false;
  std::string source;  // "macos-signed-bundle", "macos-bundle", "not-detected"

  // Keys: state, installed, name, version, detail, trusted, source.
  OrderedJson to_json() const;
};

struct RouterStatusV1 {
  std::string state;  // "responses_verified", "models_verified", "not_configured", "unreachable"
  bool reachable = false;
  std::string detail;
  std::optional<std::string> gateway;
  std::optional<std::string> model;
  bool key_configured = false;
  std::optional<std::string> last_verified_at;

  // Keys: state, reachable, detail, gateway, model, keyConfigured, lastVerifiedAt.
  OrderedJson to_json() const;
};

struct ConfigStatusV1 {
  // "verified", "user_model", "missing", "stale", "unparsable", "refused", "user_provider",
  // "rollback_failed"
  std::string state;
  bool present = false;
  std::string path;
  std::string effective_source;  // "user" or "none"
  bool backup_available = false;
  std::optional<std::string> last_transaction_id;
  // What keeps Codex from loading the file ("unparsable", "refused"), as a sentence for the user.
  std::optional<std::string> detail = std::nullopt;
  // The user's own provider that Codex uses ("user_provider").
  std::optional<std::string> provider = std::nullopt;
  // What keeps a setup from writing a file that Codex loads ("user_provider", "missing"): the
  // setup's own sentence (model_providers as an inline table), said before the setup is started.
  std::optional<std::string> setup_refusal = std::nullopt;

  // The model Codex uses with the managed provider when the user changed it by hand ("user_model").
  std::optional<std::string> model = std::nullopt;

  // Keys: state, present, path, effectiveSource, backupAvailable, lastTransactionId, then detail,
  // provider, setupRefusal and model only when they are set.
  OrderedJson to_json() const;
};

struct RecommendedActionV1 {
  std::string id;
  std::string label;

  // Keys: id, label.
  OrderedJson to_json() const;
};

// The older flat keys; they mirror the nested parts and are written into the enclosing object.
struct LegacySystemStatusV1 {
  bool app_installed = false;
  std::string app_name;
  std::optional<std::string> app_version;
  std::string app_detail;
  bool config_present = false;
  std::string config_path;
  bool router_reachable = false;
  std::string router_detail;
  std::optional<std::string> configured_gateway;
  std::optional<std::string> configured_model;
  bool key_configured = false;
  bool backup_available = false;
  bool ready = false;

  // Appends appInstalled, appName, appVersion, appDetail, configPresent, configPath,
  // routerReachable, routerDetail, configuredGateway, configuredModel, keyConfigured,
  // backupAvailable, ready.
  void write_into(OrderedJson& object) const;
};

struct SystemStatusV1 {
  std::uint8_t schema_version = 1;
  std::string overall;  // "ready", "action_required", "blocked"
  std::string platform;
  std::string architecture;
  // The prefix of the platform's access keys, so that the page tells them as the backend does.
  std::string platform_key_prefix = build::kPlatformKeyPrefix;
  AppStatusV1 app;
  RouterStatusV1 router;
  ConfigStatusV1 config;
  RecommendedActionV1 recommended_action;
  LegacySystemStatusV1 legacy;

  // Keys: schemaVersion, overall, platform, architecture, platformKeyPrefix, app, router, config,
  // recommendedAction, then the flat keys.
  OrderedJson to_json() const;
  std::string to_compact_json() const;
};

}  // namespace tessaly::core
