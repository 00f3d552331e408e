/*
 * Fetches the platform's model price list with one GET, turns the body into an ordered map and can
 * write that map back as JSON. The two-argument list_model_pricing does the sending and hands what
 * it read to parse_model_pricing, which needs no network. Reading is all or nothing: one malformed
 * entry rejects the whole list, and a failure comes out as nullopt without a reason.
 */
#include "router/model_pricing.hpp"

#include "router/platform_token.hpp"

namespace tessaly::router {
namespace {

constexpr std::size_t kMaxPricingBody = 262144;

// An absent price returns true and leaves `out` at the caller's default, so it counts as 0. A
// present value that is not a number, null included, returns false.
bool read_price(const core::Json& entry, const char* key, double& out) {
  auto it = entry.find(key);
  if (it == entry.end()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

}  // namespace

core::OrderedJson ModelPriceV1::to_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["inputPerK"] = input_per_k;
  out["outputPerK"] = output_per_k;
  return out;
}

std::optional<ModelPriceMap> parse_model_pricing(std::string_view body) {
  auto parsed = core::parse_json(body);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  ModelPriceMap prices;
  auto list = parsed->find("prices");
  // An object without "prices" is a valid empty list, so callers must tell an empty map from
  // nullopt.
  if (list == parsed->end()) return prices;
  if (!list->is_array()) return std::nullopt;
  for (const auto& entry : *list) {
    if (!entry.is_object()) return std::nullopt;
    auto model = entry.find("model");
    if (model == entry.end() || !model->is_string()) return std::nullopt;
    ModelPriceV1 price;
    if (!read_price(entry, "input_per_k", price.input_per_k) || !read_price(entry, "output_per_k", price.output_per_k))
      return std::nullopt;
    prices[model->get<std::string>()] = price;
  }
  return prices;
}

std::optional<ModelPriceMap> list_model_pricing(std::string_view root) {
  return list_model_pricing(root, platform_client_config());
}

std::optional<ModelPriceMap> list_model_pricing(std::string_view root, const http::HttpClientConfig& config) {
  std::string base(root);
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::HttpClient client(config);
  http::HttpRequest request;
  request.url = base + "/api/v1/models/pricing";
  request.headers = {{"Accept", "application/json"}};
  auto response = client.send(request);
  if (!response.ok() || response->status() != 200) return std::nullopt;
  auto body = response->read_up_to(kMaxPricingBody);
  if (!body.ok()) return std::nullopt;
  return parse_model_pricing(*body);
}

core::OrderedJson price_map_to_json(const ModelPriceMap& prices) {
  core::OrderedJson out = core::OrderedJson::object();
  for (const auto& [model, price] : prices) out[model] = price.to_json();
  return out;
}

}  // namespace tessaly::router
