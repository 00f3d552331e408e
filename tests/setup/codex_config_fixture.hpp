#pragma once

// What the tests of config.toml's units share: the install state, catalog and token helper the
// golden files were written for, and a temporary home with Codex's config.toml in it.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "setup/codex_config_filter.hpp"
#include "setup/codex_config_writer.hpp"
#include "setup/install_state.hpp"
#include "transaction/test_support.hpp"

namespace tessaly::setup::testing {

inline const std::filesystem::path kGoldenDir = std::filesystem::path(TESSALY_SOURCE_DIR) / "tests/setup/data/toml";

inline InstallState golden_state() {
  InstallState s;
  s.version = "0.9.16";
  s.provider_id = "tessaly_router";
  s.provider_display_name = "Tessaly Router";
  s.model = "gpt-5-codex";
  s.gateway_base_url = "https://api.example.com/v1";
  s.token_mode = "static";
  s.wire_api = "responses";
  s.model_catalog_path = "/home/u/Library/Application Support/Tessaly/runtime/models.json";
  s.installed_at = "1700000000";
  return s;
}

// What the install state of golden_state() tells the clean and the presence check, with `kept`.
inline ManagedCodexEntries golden_entries(std::optional<CodexUserLines> kept = std::nullopt) {
  ManagedCodexEntries entries;
  entries.catalog_path = golden_state().model_catalog_path;
  entries.kept = std::move(kept);
  return entries;
}

inline TokenHelperCommand golden_command() {
  return {"/opt/Tessaly/tessaly",
          {"--tessaly-token-helper", "/home/u/Library/Application Support/Tessaly/runtime/config.json"}};
}

inline std::optional<toml::table> parse_toml(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// A user's file that sets three of the four keys a setup sets, and has a provider of its own.
inline constexpr const char* kUsersOwnProvider =
    "# Codex settings, kept by hand\n"
    "model = \"gpt-5\"            # the default model\n"
    "model_provider = \"azure\"\n"
    "model_reasoning_effort = \"high\" # think harder\n"
    "approval_policy = \"on-request\"\n"
    "\n"
    "# review with a stronger model\n"
    "[profiles.review]\n"
    "model = \"o3\"\n"
    "\n"
    "[model_providers.azure] # my own deployment\n"
    "name = \"Azure\"\n"
    "base_url = \"https://example.openai.azure.com/openai\"\n"
    "env_key = \"AZURE_OPENAI_API_KEY\"\n"
    "wire_api = \"responses\"\n";

// A temporary home: config() is Codex's config.toml in it, and write() sets the managed entries.
class CodexConfigFile : public ::testing::Test {
 protected:
  std::filesystem::path config() const { return dir_ / ".codex/config.toml"; }
  std::string contents() const { return transaction::testing::read_bytes(config()).value_or("<missing>"); }
  void put(const std::string& text) const { transaction::testing::write_bytes(config(), text); }
  core::Status write(const InstallState& state = golden_state()) const {
    return write_codex_config(config(), state,
                              state.token_mode == "none" ? std::nullopt : std::optional(golden_command()));
  }

  transaction::testing::TempDir dir_;
};

}  // namespace tessaly::setup::testing
