/*
 * Reduces a parsed config.toml to a flat record of the values about the program's provider, and
 * compares that record with the install state. The functions that take a path get the record
 * through read_codex_config, then pass it on or pick one field from it. When the file cannot be
 * read or parsed the record keeps its defaults, so the comparison answers false and the base URL
 * is none.
 */
#include "setup/codex_config_facts.hpp"

#include <toml++/toml.h>

#include "core/service_address.hpp"
#include "setup/codex_config_load.hpp"
#include "setup/codex_config_text.hpp"
#include "setup/token_helper.hpp"

namespace tessaly::setup {

namespace fs = std::filesystem;

CodexConfigFacts read_codex_config_facts(const fs::path& config_path) { return read_codex_config(config_path).facts; }

CodexConfigFacts facts_of(const toml::table& root) {
  CodexConfigFacts facts;
  facts.parsed = true;
  facts.model_provider = string_of(root.get("model_provider"));
  facts.model = string_of(root.get("model"));
  const toml::table* providers = root.get_as<toml::table>("model_providers");
  // An inline parent or provider is passed over here, while the at_path lookups below accept it:
  // `model_providers = { tessaly_router = { base_url = "u" } }` leaves base_url unset but gives
  // managed_base_url "u".
  const toml::table* router =
      providers != nullptr && !providers->is_inline() ? providers->get_as<toml::table>(kProviderId) : nullptr;
  if (router != nullptr && !router->is_inline()) {
    facts.provider_table = true;
    facts.base_url = string_of(router->get("base_url"));
    facts.wire_api = string_of(router->get("wire_api"));
  }
  if (const toml::node* catalog = root.get("model_catalog_json")) {
    facts.catalog_named = true;
    facts.catalog = string_of(catalog);
  }
  facts.auth_command = string_of(root.at_path("model_providers." + std::string(kProviderId) + ".auth.command").node());
  facts.managed_base_url = string_of(root.at_path("model_providers." + std::string(kProviderId) + ".base_url").node());
  // An inline table counts as a table here, and an unset model_provider equals no id, so it leaves
  // this false.
  facts.provider_missing =
      facts.model_provider == kProviderId && !root.at_path("model_providers." + std::string(kProviderId)).is_table();
  facts.instructions_file = string_of(root.get("model_instructions_file"));
  facts.experimental_instructions_file = string_of(root.get("experimental_instructions_file"));
  return facts;
}

bool codex_config_matches(const CodexConfigFacts& f, const InstallState& state) {
  // base_url must be tested before it is dereferenced for the address comparison.
  return f.parsed && f.model_provider == state.provider_id && f.model == state.model && f.provider_table &&
         f.base_url && core::same_service_address(*f.base_url, state.gateway_base_url) && f.wire_api == kWireApi;
}

bool codex_config_matches(const fs::path& config_path, const InstallState& state) {
  return codex_config_matches(read_codex_config_facts(config_path), state);
}

std::optional<std::string> managed_provider_base_url(const fs::path& config_path) {
  return read_codex_config_facts(config_path).managed_base_url;
}
}  // namespace tessaly::setup
