/*
 * Checks when codex_config_matches accepts a config as pointing at the service in golden_state. It
 * starts from a golden file that matches, changes one value at a time or writes the provider in
 * another TOML form, and ends with no file at all.
 */
#include "setup/codex_config_facts.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "setup/codex_config_fixture.hpp"

namespace tessaly::setup {
namespace {

namespace fs = std::filesystem;
using testing::golden_state;
using testing::kGoldenDir;
using transaction::testing::read_bytes;

// Whether the file points Codex at the saved service.
class CodexConfigMatches : public testing::CodexConfigFile {};

TEST_F(CodexConfigMatches, MatchesOnlyTheStandardProviderTableWithTheExactValues) {
  const std::string written = *read_bytes(kGoldenDir / "absent.write.toml");
  // Changes the first occurrence only, so each such text differs from the matching file in a
  // single value and a false can have no other cause.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = written;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string head = "model = \"gpt-5-codex\"\nmodel_provider = \"tessaly_router\"\n";
  // Capitals in scheme and host, port 443 for https and a final slash make no difference to the
  // address; port 8443 or a missing /v1 does. The model is compared exactly, so one trailing space
  // is enough to differ. Dotted keys pass, inline tables do not.
  const std::pair<std::string, bool> cases[] = {
      {written, true},
      // The same service spelled otherwise is the same service; another address is not.
      {replaced("https://api.example.com/v1\"", "https://api.example.com/v1/\""), true},
      {replaced("https://api.example.com/v1\"", "HTTPS://API.example.com:443/v1\""), true},
      {replaced("https://api.example.com/v1\"", "https://api.example.com\""), false},
      {replaced("https://api.example.com/v1\"", "https://api.example.com:8443/v1\""), false},
      {replaced("wire_api = \"responses\"", "wire_api = \"chat\""), false},
      {replaced("model = \"gpt-5-codex\"", "model = \"gpt-5-codex \""), false},
      {replaced("model_provider = \"tessaly_router\"", "model_provider = \"openai\""), false},
      {head + "[model_providers]\ntessaly_router.base_url = \"https://api.example.com/v1\"\n"
              "tessaly_router.wire_api = \"responses\"\n",
       true},
      {head + "[model_providers]\ntessaly_router = { base_url = \"https://api.example.com/v1\", wire_api = "
              "\"responses\" }\n",
       false},
      {head + "model_providers = { tessaly_router = { base_url = \"https://api.example.com/v1\", wire_api = "
              "\"responses\" } }\n",
       false},
      {written + "broken =\n", false},
      {written + "# \xff\n", false},
  };
  for (const auto& [text, matches] : cases) {
    put(text);
    EXPECT_EQ(codex_config_matches(config(), golden_state()), matches) << text;
  }
  // A missing file is an ordinary false.
  fs::remove(config());
  EXPECT_FALSE(codex_config_matches(config(), golden_state()));
}

}  // namespace
}  // namespace tessaly::setup
