#pragma once

// The page's connection test: normalise the typed address, check a platform key, read the model
// list and the service root's price list. Writes nothing.

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "router/model_pricing.hpp"
#include "setup/install_state.hpp"

namespace tessaly::setup {

// The argument `request` of discover_models.
struct GatewayProbeRequest {
  std::string gateway;  // as typed; may be empty
  std::string key;      // as typed; may be empty
  bool use_saved_key = false;
};

// An object with `gateway` (required), `key` and `useSavedKey` (others ignored), or an array of one
// to three values in that order. The failure text is the reason of the shell's argument rejection.
core::Result<GatewayProbeRequest> gateway_probe_request_from_json(const core::Json& value);

struct ModelDiscovery {
  std::string gateway;  // normalised, ends in /v1
  std::vector<std::string> models;
  ModalityMap model_input_modalities;
  router::ModelPriceMap model_prices;
  bool used_saved_key = false;
  std::string message;

  // Keys: gateway, models, modelInputModalities, modelPrices, usedSavedKey, message.
  core::OrderedJson to_json() const;
};

// The failure texts of the address rule, the paths, the saved bearer, the platform check and the
// model list, unchanged. The price list never fails it.
core::Result<ModelDiscovery> discover_models_inner(const GatewayProbeRequest& request);

// The normalised address without its trailing "/v1", taken off as often as it ends so.
std::string service_root(std::string_view gateway);

}  // namespace tessaly::setup
