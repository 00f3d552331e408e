/*
 * Tests a service address by asking it for its models, and converts the request from JSON and the
 * answer to it. Discovery settles the address, the key's length, the paths and the key, in that
 * order, then runs the checks on the key and asks for the models and prices. A failing step ends
 * it with an error text, except that an unreadable install state counts as none and missing prices
 * as an empty map.
 */
#include "setup/model_discovery.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/record_fields.hpp"
#include "core/service_address.hpp"
#include "core/text.hpp"
#include "router/platform_token.hpp"
#include "router/router_client.hpp"
#include "secrets/access_key.hpp"
#include "setup/install_context.hpp"
#include "setup/model_catalog.hpp"
#include "setup/setup_options.hpp"
#include "setup/setup_stages_model.hpp"

namespace tessaly::setup {

using core::err;
using core::Json;
using core::Result;
using core::Status;

namespace {

// read_field goes by the index in this array: 0 and 1 are texts, 2 is the boolean. Reordering the
// names without changing it would store values in the wrong member.
constexpr std::array<const char*, 3> kFields = {"gateway", "key", "useSavedKey"};

Status read_field(std::size_t index, const Json& value, GatewayProbeRequest& out) {
  const char* name = kFields[index];
  if (index < 2) {
    if (!value.is_string()) return core::invalid_type(value, "a string", name);
    (index == 0 ? out.gateway : out.key) = value.get<std::string>();
  } else {
    if (!value.is_boolean()) return core::invalid_type(value, "a boolean", name);
    out.use_saved_key = value.get<bool>();
  }
  return {};
}

}  // namespace

// Each field is stored straight into `request`; one that is not given keeps its default, such as
// an empty key.
Result<GatewayProbeRequest> gateway_probe_request_from_json(const Json& value) {
  GatewayProbeRequest request;
  TESSALY_TRY(core::read_record_fields(
      value, kFields, [&](std::size_t i, const Json& field) { return read_field(i, field, request); }));
  return request;
}

core::OrderedJson ModelDiscovery::to_json() const {
  core::OrderedJson modalities = core::OrderedJson::object();
  for (const auto& [id, words] : model_input_modalities) modalities[id] = words;
  core::OrderedJson out = core::OrderedJson::object();
  out["gateway"] = gateway;
  out["models"] = models;
  out["modelInputModalities"] = std::move(modalities);
  out["modelPrices"] = router::price_map_to_json(model_prices);
  out["usedSavedKey"] = used_saved_key;
  out["message"] = message;
  return out;
}

// Only an exact ending counts: "/api/v1/v1" becomes "/api", but "/api/v1/" stays whole, so the
// address must be normalised first.
std::string service_root(std::string_view gateway) {
  while (gateway.ends_with("/v1")) gateway.remove_suffix(3);
  return std::string(gateway);
}

Result<ModelDiscovery> discover_models_inner(const GatewayProbeRequest& request) {
  // A key of nothing but white space becomes empty here and counts as not typed.
  const std::string typed_key = core::trim(request.key);
  TESSALY_TRY_ASSIGN(std::string gateway,
                     resolve_gateway(request.gateway, typed_key.empty() ? std::nullopt : std::optional(typed_key)));
  // The setup's bound, before anything is sent.
  if (typed_key.size() > secrets::kMaxAccessKeyBytes) return err(kKeyLengthText);
  // The address Codex would reach, as the setup takes it.
  const ReachedService reached = reached_service(gateway);
  // From here on the reached address is the one compared with the saved state, asked for models
  // and returned.
  gateway = reached.gateway;
  // Also with a typed key: a home directory that cannot be determined fails discovery.
  TESSALY_TRY_ASSIGN(core::InstallerPaths paths, core::resolve_paths());
  // The saved key is read only after an interrupted change is recovered.
  if (typed_key.empty() && request.use_saved_key) TESSALY_TRY(recover_before_saved_key(paths));
  std::optional<InstallState> saved;
  if (auto state = read_state(paths.runtime); state.ok()) saved = std::move(state).value();

  // The typed key comes first, then the one saved for this same address. Otherwise this stays
  // empty and the models are asked for without a key.
  std::optional<std::string> key;
  bool used_saved_key = false;
  if (!typed_key.empty()) {
    key = typed_key;
  } else if (request.use_saved_key && saved && core::same_service_address(saved->gateway_base_url, gateway)) {
    // A matching state whose mode is none has no key to use, so the answer does not claim that one
    // was used.
    used_saved_key = saved->token_mode != secrets::kTokenModeNone;
    TESSALY_TRY_ASSIGN(key, secrets::gateway_bearer_from_fields(saved->token_mode, saved->key_path,
                                                                saved->secret_storage, saved->key_sha256));
  }

  // Both checks come before the client is made; if either fails, the model list is not requested.
  TESSALY_TRY(router::verify_platform_token_if_needed(key));
  TESSALY_TRY(prove_one_service(reached, key));

  std::vector<router::ModelEntry> entries;
  {
    router::RouterClient client(gateway, key);
    auto listed = client.fetch_model_entries();
    // Only a failure without a key is reworded. With a key, the error goes on unchanged through
    // the assignment below.
    if (!listed && !key)
      return err(keyless_refusal(listed.error(), saved && keeps_key_for_other_address(*saved, gateway)));
    TESSALY_TRY_ASSIGN(entries, std::move(listed));
  }

  ModelDiscovery discovery;
  discovery.model_input_modalities = build_modality_map(entries);
  for (const auto& entry : entries) discovery.models.push_back(entry.id);
  // Must stay ahead of the next line, which moves `gateway` away.
  discovery.model_prices = router::list_model_pricing(service_root(gateway)).value_or(router::ModelPriceMap{});
  discovery.gateway = std::move(gateway);
  discovery.used_saved_key = used_saved_key;
  discovery.message = fmt::format("连接成功，发现 {} 个模型", discovery.models.size());
  return discovery;
}

}  // namespace tessaly::setup
