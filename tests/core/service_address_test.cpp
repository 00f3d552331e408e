#include "core/service_address.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace tessaly::core {
namespace {

// The web-platform-tests URL table, with every escaped surrogate made U+FFFD (a strict reader stops at
// a lone one); the cases read here compare two spellings that both went through the same change.
nlohmann::json wpt_url_table(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  static const std::regex surrogate(R"(\\u[dD][89a-fA-F][0-9a-fA-F]{2})");
  return nlohmann::json::parse(std::regex_replace(text.str(), surrogate, "\\ufffd"), nullptr, false);
}

// The scheme in lower case, or "".
std::string scheme_of(const std::string& input) {
  const std::size_t start = input.find_first_not_of(" \t\n\r\f"), colon = input.find(':');
  if (start == std::string::npos || colon == std::string::npos || colon < start) return "";
  std::string scheme = input.substr(start, colon - start);
  for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return scheme;
}

std::string without_final_slashes(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// Hosts are read as the URL Standard reads them (UTS #46 mapping, IPv4 and IPv6 forms, percent
// escapes): an absolute http or https address of the table names the service its serialisation
// names, and one the table refuses names none.
TEST(ServiceAddressIdentity, FollowsTheUrlStandardsTable) {
  const std::filesystem::path file = std::filesystem::path(TESSALY_SHARED_DIR) / "testdata/wpt-url/urltestdata.json";
  if (!std::filesystem::exists(file)) GTEST_SKIP() << "shared test data not found: " << file;
  const nlohmann::json table = wpt_url_table(file);
  ASSERT_TRUE(table.is_array());
  int refused = 0, named = 0;
  for (const auto& c : table) {
    if (!c.is_object() || !c.contains("input") || (c.contains("base") && !c["base"].is_null())) continue;
    const std::string input = c["input"].get<std::string>();
    const std::string scheme = scheme_of(input);
    if (scheme != "http" && scheme != "https") continue;
    SCOPED_TRACE(nlohmann::json(input).dump());
    const auto identity = service_address_identity(input);
    if (c.value("failure", false)) {
      ++refused;
      EXPECT_FALSE(identity) << *identity;
      continue;
    }
    if (!c["username"].get<std::string>().empty() || !c["password"].get<std::string>().empty() ||
        c["href"].get<std::string>().find_first_of("?#") != std::string::npos) {
      EXPECT_FALSE(identity) << *identity;
      continue;
    }
    ++named;
    const std::string href = c["href"].get<std::string>();
    EXPECT_EQ(identity, without_final_slashes(href));
    EXPECT_TRUE(same_service_address(input, href));
  }
  EXPECT_GT(refused, 100);
  EXPECT_GT(named, 50);
}

}  // namespace
}  // namespace tessaly::core
