/*
 * Turns the status records into JSON objects for the page. The system record serialises its app,
 * router, config and action parts as nested objects, then has the legacy record add its flat keys
 * beside them. Values are copied as they stand: no part is checked against another, so whoever
 * fills the records must keep the nested and flat values in step.
 */
#include "core/status_records.hpp"

namespace tessaly::core {
namespace {
// Keeps the key present with null for an absent text; an empty but present text stays "".
OrderedJson optional_text(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}
}  // namespace

OrderedJson AppStatusV1::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["state"] = state;
  j["installed"] = installed;
  j["name"] = name;
  j["version"] = optional_text(version);
  j["detail"] = detail;
  j["trusted"] = trusted;
  j["source"] = source;
  return j;
}

OrderedJson RouterStatusV1::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["state"] = state;
  j["reachable"] = reachable;
  j["detail"] = detail;
  j["gateway"] = optional_text(gateway);
  j["model"] = optional_text(model);
  j["keyConfigured"] = key_configured;
  j["lastVerifiedAt"] = optional_text(last_verified_at);
  return j;
}

OrderedJson ConfigStatusV1::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["state"] = state;
  j["present"] = present;
  j["path"] = path;
  j["effectiveSource"] = effective_source;
  j["backupAvailable"] = backup_available;
  j["lastTransactionId"] = optional_text(last_transaction_id);
  // From here on an unset value leaves its key out altogether, unlike lastTransactionId above,
  // which becomes null. A reader has to test whether the key exists.
  if (detail) j["detail"] = *detail;
  if (provider) j["provider"] = *provider;
  if (setup_refusal) j["setupRefusal"] = *setup_refusal;
  if (model) j["model"] = *model;
  return j;
}

OrderedJson RecommendedActionV1::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["label"] = label;
  return j;
}

// Writes into the caller's object instead of returning one, which puts these keys on the same
// level as "app" and "router". A key of the same name already in `j` would be overwritten.
void LegacySystemStatusV1::write_into(OrderedJson& j) const {
  j["appInstalled"] = app_installed;
  j["appName"] = app_name;
  j["appVersion"] = optional_text(app_version);
  j["appDetail"] = app_detail;
  j["configPresent"] = config_present;
  j["configPath"] = config_path;
  j["routerReachable"] = router_reachable;
  j["routerDetail"] = router_detail;
  j["configuredGateway"] = optional_text(configured_gateway);
  j["configuredModel"] = optional_text(configured_model);
  j["keyConfigured"] = key_configured;
  j["backupAvailable"] = backup_available;
  j["ready"] = ready;
}

OrderedJson SystemStatusV1::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["schemaVersion"] = schema_version;
  j["overall"] = overall;
  j["platform"] = platform;
  j["architecture"] = architecture;
  j["platformKeyPrefix"] = platform_key_prefix;
  j["app"] = app.to_json();
  j["router"] = router.to_json();
  j["config"] = config.to_json();
  j["recommendedAction"] = recommended_action.to_json();
  // Has to follow the nested parts for the flat keys to come last; none of them shares a name with
  // a key set above.
  legacy.write_into(j);
  return j;
}

std::string SystemStatusV1::to_compact_json() const { return to_compact(to_json()); }

}  // namespace tessaly::core
