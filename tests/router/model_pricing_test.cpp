/*
 * Checks how a price list becomes a map from model name to prices, first from body text alone and
 * then through requests to a fake service. A failure in the connection, the status, the size or
 * the body ends as an empty optional with no reason given, so the cases compare presence first and
 * contents second.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "fakes/fake_model_service.hpp"
#include "router/model_pricing.hpp"
#include "test_support.hpp"

namespace tessaly::router {
namespace {

using fakes::FakeModelService;
using fakes::FakeReply;
using testing::direct_config;
using testing::ScopedEnv;

TEST(ModelPricing, Bodies) {
  struct Case {
    const char* body;
    std::optional<std::string> json;  // the map as JSON, or none
  };
  // A missing prices key means an empty map, but null there means no map at all. Keys are
  // snake_case only: inputPerK 5 is ignored and the price stays 0. For a repeated model the last
  // entry wins, so m ends at 3 and 4. The output is in byte order, with the empty name before A
  // and A before z.
  const Case cases[] = {
      {R"({"prices":[{"model":"m","input_per_k":2}]})", R"({"m":{"inputPerK":2.0,"outputPerK":0.0}})"},
      {R"({})", "{}"},
      {R"({"prices":[]})", "{}"},
      {R"({"prices":null})", std::nullopt},
      {R"({"prices":{}})", std::nullopt},
      {R"({"prices":[{"input_per_k":1},{"model":"m"}]})", std::nullopt},
      {R"({"prices":[{"model":"m","inputPerK":5,"outputPerK":6}]})", R"({"m":{"inputPerK":0.0,"outputPerK":0.0}})"},
      {R"({"prices":[{"model":"m","input_per_k":1,"output_per_k":2},{"model":"m","input_per_k":3,"output_per_k":4}]})",
       R"({"m":{"inputPerK":3.0,"outputPerK":4.0}})"},
      {R"({"prices":[{"model":"z","input_per_k":1},{"model":"A","input_per_k":-0.5},{"model":"","output_per_k":1e2}]})",
       R"({"":{"inputPerK":0.0,"outputPerK":100.0},"A":{"inputPerK":-0.5,"outputPerK":0.0},"z":{"inputPerK":1.0,"outputPerK":0.0}})"},
      {R"({"prices":[{"model":"m","input_per_k":"1"}]})", std::nullopt},
      {R"({"prices":[{"model":"m","input_per_k":null}]})", std::nullopt},
      {R"({"prices":[{"model":"m","input_per_k":1,"input_per_k":2}]})", std::nullopt},
      {R"({"prices":[],"prices":[]})", std::nullopt},
      {R"({"prices":[]} trailing)", std::nullopt},
      {R"([])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto map = parse_model_pricing(c.body);
    ASSERT_EQ(map.has_value(), c.json.has_value()) << c.body;
    if (map) {
      EXPECT_EQ(core::to_compact(price_map_to_json(*map)), *c.json) << c.body;
    }
  }
}

TEST(ModelPricing, Requests) {
  ScopedEnv env;
  FakeModelService root;
  const std::string list = R"({"prices":[{"model":"m","input_per_k":1,"output_per_k":2}]})";
  // Spaces go in before the closing brace, where JSON allows them, so nothing but the size
  // changes. size must not be below the length of list, or the unsigned subtraction wraps.
  auto padded = [&](std::size_t size) {
    std::string body = list;
    body.insert(body.size() - 1, std::string(size - body.size(), ' '));
    return body;
  };
  struct Case {
    const char* name;
    FakeReply reply;
    bool answers;
  };
  // 262144 is 256 * 1024 bytes; with one byte more, the closing brace lies past the limit. Status
  // 201 gives no map although its body is good.
  const Case cases[] = {
      {"200", FakeReply::json(list), true},
      {"201", FakeReply::json(list, 201), false},
      {"404", FakeReply::json(R"({"error":"x"})", 404), false},
      {"200 with an empty body", FakeReply::text(200, ""), false},
      {"exactly 256 KiB", FakeReply::json(padded(262144)), true},
      {"cut at 256 KiB", FakeReply::json(padded(262145)), false},
      {"redirect to a 200", FakeReply::redirect("/elsewhere"), true},
  };
  root.on("GET", "/elsewhere", FakeReply::json(list));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.on("GET", FakeModelService::kPricingPath, c.reply);
    // The extra slashes must not reach the request path, or the reply registered for kPricingPath
    // would not match.
    auto map = list_model_pricing(root.origin() + "//", direct_config());
    EXPECT_EQ(map.has_value(), c.answers);
    if (map) {
      EXPECT_EQ(map->at("m"), (ModelPriceV1{1, 2}));
    }
  }
  for (const auto& r : root.requests_to(FakeModelService::kPricingPath)) {
    EXPECT_EQ(r.header("accept"), "application/json");
    EXPECT_EQ(r.header("authorization"), std::nullopt);
  }
  EXPECT_EQ(list_model_pricing("http://127.0.0.1:" + std::to_string(testing::closed_port()), direct_config()),
            std::nullopt);
}

}  // namespace
}  // namespace tessaly::router
