/*
 * Judges config.toml against the install state from a single set of parsed facts, cached across
 * calls, and compares a second time with the file's own model when the first comparison fails.
 */
#include "setup/codex_config_check.hpp"

#include <utility>

#include "official_app/file_identity.hpp"
#include "setup/codex_config_facts.hpp"
#include "setup/codex_config_usable.hpp"

namespace tessaly::setup {
namespace {

namespace fs = std::filesystem;

// The facts of the file as it is now: kept ones while its identity holds, else from a new parse.
CodexConfigFacts current_facts(const fs::path& config_path) {
  static official_app::KeptFileAnswer<bool, CodexConfigFacts> kept;
  if (auto facts = kept.get(config_path, true, [&] { return std::pair(read_codex_config_facts(config_path), true); }))
    return *std::move(facts);
  // Reached when the cache gives no answer; this result is not stored in it.
  return read_codex_config_facts(config_path);
}

}  // namespace

CodexConfigVerdict check_codex_config(const fs::path& config_path, const InstallState& state) {
  const CodexConfigFacts facts = current_facts(config_path);
  CodexConfigVerdict verdict;
  verdict.matches = codex_config_matches(facts, state);
  if (verdict.matches) verdict.unusable = codex_config_unusable(facts, config_path, state);
  // An absent, empty or equal model cannot be the sole difference.
  if (!verdict.matches && facts.model && !facts.model->empty() && *facts.model != state.model) {
    InstallState chosen = state;
    chosen.model = *facts.model;
    // With "a" in the state and "b" in the file, a match here proves only the model differed;
    // `matches` stays false, so usable() does too.
    if (codex_config_matches(facts, chosen)) {
      verdict.chosen_model = facts.model;
      verdict.unusable = codex_config_unusable(facts, config_path, chosen);
    }
  }
  verdict.managed_base_url = facts.managed_base_url;
  verdict.provider_missing = facts.provider_missing;
  return verdict;
}

}  // namespace tessaly::setup
