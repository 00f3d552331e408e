#pragma once

// The platform's price list of models: its request, strict reading and JSON form.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "http/http_client.hpp"

namespace tessaly::router {

// Credits per 1,000 input and output tokens of one model.
struct ModelPriceV1 {
  double input_per_k = 0;
  double output_per_k = 0;

  // {"inputPerK": ..., "outputPerK": ...}
  core::OrderedJson to_json() const;
  bool operator==(const ModelPriceV1&) const = default;
};

// Model id to price, in ascending byte order of the id.
using ModelPriceMap = std::map<std::string, ModelPriceV1>;

// Asks "{root}/api/v1/models/pricing" (no credentials, platform client settings). Any failure
// (transport, a status other than 200, a body that is not a valid price list within its first
// 256 KiB) gives nullopt; a valid list with no entries gives an empty map.
std::optional<ModelPriceMap> list_model_pricing(std::string_view root);
std::optional<ModelPriceMap> list_model_pricing(std::string_view root, const http::HttpClientConfig& config);

// Strict reading of a price-list body; of entries with the same model the last one wins.
std::optional<ModelPriceMap> parse_model_pricing(std::string_view body);

// The map as a JSON object from model id to ModelPriceV1, keys in the map's order.
core::OrderedJson price_map_to_json(const ModelPriceMap& prices);

}  // namespace tessaly::router
