/*
 * Checks how raw setup input becomes the options that are used: JSON in object or array form is
 * read into a SetupOptions, and resolve_options turns that into a canonical gateway, a trimmed
 * model and key, or an error. Address expectations come from a shared JSON table, whose pairs also
 * tie the resolver to core's address comparison. The resolver depends on the process-wide variable
 * TESSALY_PLATFORM_API_BASE, so the tests that rely on the built-in default clear it before
 * resolving.
 */
#include "setup/setup_options.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/build_config.hpp"
#include "core/service_address.hpp"
#include "fakes/test_files.hpp"
#include "secrets/access_key.hpp"

namespace tessaly::setup {
namespace {

constexpr const char* kScheme = "模型服务地址必须使用 http:// 或 https://";
constexpr const char* kOllama = "http://127.0.0.1:11434/v1";

// Typed addresses and the canonical form or refusal of each; the page's test reads the same table.
core::Json service_address_table() {
  auto table = core::parse_json(
      fakes::read_file(std::filesystem::path(TESSALY_SOURCE_DIR) / "tests/data/service_addresses.json"));
  // The order matters: the table may be searched only once parsing has succeeded. An empty list
  // counts as a failure too, since a loop over no cases would pass without checking anything.
  if (!table.ok() || !table->contains("cases") || (*table)["cases"].empty()) {
    ADD_FAILURE() << "tests/data/service_addresses.json is missing or not a table of cases";
    // ADD_FAILURE does not leave the function, so an empty array is returned; the caller's loop
    // then runs zero times and the test still fails.
    return core::Json::array();
  }
  return (*table)["cases"];
}

TEST(ResolveGateway, AddressTable) {
  ::unsetenv("TESSALY_PLATFORM_API_BASE");
  for (const auto& c : service_address_table()) {
    const std::string typed = c.at("typed").get<std::string>();
    SCOPED_TRACE("address [" + typed + "]");
    SetupOptions in;
    in.gateway = typed;
    auto r = resolve_options(in);
    // A row without "canonical" must carry "refused"; at() throws if it has neither, so a
    // malformed row cannot pass unnoticed.
    if (c.contains("canonical")) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->gateway, c["canonical"].get<std::string>());
    } else {
      ASSERT_FALSE(r.ok()) << r->gateway;
      EXPECT_EQ(r.error(), c.at("refused").get<std::string>());
    }
  }
}

core::Json same_service_table() {
  auto table = core::parse_json(
      fakes::read_file(std::filesystem::path(TESSALY_SOURCE_DIR) / "tests/data/service_addresses.json"));
  if (!table.ok() || !table->contains("same_service") || (*table)["same_service"].empty()) {
    ADD_FAILURE() << "tests/data/service_addresses.json holds no table of address pairs";
    return core::Json::array();
  }
  return (*table)["same_service"];
}

// The comparison of a managed base_url with the saved address: each pair of the table either way
// round; every saved address is its own form; and what the setup form saves for two spellings it
// calls one service is one service too, so the comparison never joins what the form keeps apart.
TEST(SameServiceAddress, PairsAndTheSavedForms) {
  ::unsetenv("TESSALY_PLATFORM_API_BASE");
  for (const auto& c : same_service_table()) {
    const std::string a = c.at("a").get<std::string>(), b = c.at("b").get<std::string>();
    SCOPED_TRACE("[" + a + "] and [" + b + "]");
    const bool same = c.at("same").get<bool>();
    EXPECT_EQ(core::same_service_address(a, b), same);
    EXPECT_EQ(core::same_service_address(b, a), same);
    // Pairs marked as different end here; only equal ones must also agree after being resolved.
    if (!same) continue;
    auto left = resolve_gateway(a, std::nullopt), right = resolve_gateway(b, std::nullopt);
    ASSERT_TRUE(left.ok() && right.ok());
    EXPECT_TRUE(core::same_service_address(*left, *right)) << *left << " and " << *right;
  }
  for (const auto& c : service_address_table()) {
    if (!c.contains("canonical")) continue;
    const std::string saved = c["canonical"].get<std::string>();
    SCOPED_TRACE(saved);
    // A saved address must be a fixed point: taking its identity again changes nothing, and one
    // trailing slash does not make it another service.
    EXPECT_EQ(core::service_address_identity(saved), saved);
    EXPECT_TRUE(core::same_service_address(saved, saved + "/"));
  }
}

TEST(ResolveGateway, EmptyAddressWithPlatformKeyIsThePlatformGateway) {
  struct Case {
    const char* base;  // TESSALY_PLATFORM_API_BASE, nullptr = unset
    const char* address;
    const char* key;
    std::string want;
  };
  const std::string built_in = std::string(core::build::kPlatformApiBase) + "/v1";
  const Case cases[] = {
      {nullptr, "", "pv-abc", built_in},
      {nullptr, "  ", "  pv-abc  ", built_in},
      {nullptr, "", "pv-", built_in},
      {" https://platform.test// ", "", "pv-abc", "https://platform.test/v1"},
      {"https://platform.test/v1", "", "pv-abc", "https://platform.test/v1"},
      // Only an empty address with a key of the platform's prefix, spelled exactly.
      {nullptr, "   ", "sk-other", kOllama},
      {nullptr, "///", "pv-abc", kOllama},
      {nullptr, "", "PV-abc", kOllama},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base ? c.base : "(unset)") + " / [" + c.key + "]");
    // Every row sets or clears the variable, because a value left by the row before would change
    // the result.
    if (c.base)
      ::setenv("TESSALY_PLATFORM_API_BASE", c.base, 1);
    else
      ::unsetenv("TESSALY_PLATFORM_API_BASE");
    SetupOptions in;
    in.gateway = c.address;
    in.key = c.key;
    auto r = resolve_options(in);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->gateway, c.want);
  }
  // resolve_gateway trims the key itself too.
  ::unsetenv("TESSALY_PLATFORM_API_BASE");
  auto direct = resolve_gateway("", std::string(" pv-x "));
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(*direct, built_in);
  // value_or turns a refusal into an empty string, so it shows up as a mismatch instead of a read
  // of a missing value.
  EXPECT_EQ(resolve_gateway("", std::nullopt).value_or(""), kOllama);
}

TEST(ResolveOptions, TrimsAndBoundsTheKey) {
  const std::string at_limit(secrets::kMaxAccessKeyBytes, 'k');
  SetupOptions in;
  in.gateway = "http://h";
  in.model = "  gpt-x\n";
  // Four characters of padding put the raw text over the limit, so this passes only if the key is
  // trimmed before it is measured.
  in.key = "  " + at_limit + " \t";
  in.no_auth = true;
  in.install_official_app = false;
  auto ok = resolve_options(in);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->key, at_limit);
  EXPECT_EQ(ok->model, "gpt-x");
  EXPECT_EQ(ok->gateway, "http://h/v1");
  EXPECT_TRUE(ok->no_auth);
  EXPECT_FALSE(ok->install_official_app);

  // The limit is inclusive: exactly kMaxAccessKeyBytes was accepted above, and one byte more is
  // refused.
  in.key = at_limit + "k";
  auto too_long = resolve_options(in);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), "Access Key 长度异常");

  // The address is checked before the key.
  in.gateway = "ftp://h";
  // The key is still one byte too long here, so both fields are bad and the error shows which
  // check comes first.
  EXPECT_EQ(resolve_options(in).error(), kScheme);
}

TEST(SetupOptionsFromJson, ObjectAndArrayForms) {
  struct Case {
    const char* json;
    bool ok;
    SetupOptions want;
  };
  // Expected values follow the member order gateway, model, key, no_auth, install_official_app, as
  // the array form does. Omitted fields become "", "", false and true. Unknown object names are
  // ignored, but a sixth array element is refused. Wrong types are not converted: the string
  // "true" is no boolean, and in ["g",true] the boolean lands in the model's place.
  const Case cases[] = {
      {R"({"gateway":"g"})", true, {"g", "", "", false, true}},
      {R"({"gateway":"g","model":"m","key":"k","noAuth":true,"installChatgpt":false,"extra":[1]})",
       true,
       {"g", "m", "k", true, false}},
      {R"(["g"])", true, {"g", "", "", false, true}},
      {R"(["g","m","k",true,false])", true, {"g", "m", "k", true, false}},
      {R"({"model":"m"})", false, {}},
      {R"({"gateway":null})", false, {}},
      {R"({"gateway":"g","noAuth":"true"})", false, {}},
      {R"({"gateway":"g","model":1})", false, {}},
      {R"({"gateway":"g","installChatgpt":null})", false, {}},
      {R"([])", false, {}},
      {R"(["g","m","k",true,false,1])", false, {}},
      {R"(["g",true])", false, {}},
      {R"("g")", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto json = core::parse_json(c.json);
    ASSERT_TRUE(json.ok());
    auto r = setup_options_from_json(*json);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error());
    // Refused rows have only a placeholder in want, and r holds no value to compare.
    if (!c.ok) continue;
    EXPECT_EQ(r->gateway, c.want.gateway);
    EXPECT_EQ(r->model, c.want.model);
    EXPECT_EQ(r->key, c.want.key);
    EXPECT_EQ(r->no_auth, c.want.no_auth);
    EXPECT_EQ(r->install_official_app, c.want.install_official_app);
  }
  // The error has to name the missing field, not merely report a failure.
  auto missing = setup_options_from_json(*core::parse_json(R"({"key":"k"})"));
  EXPECT_NE(missing.error().find("gateway"), std::string::npos);
}

}  // namespace
}  // namespace tessaly::setup
