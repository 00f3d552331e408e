#include "setup/codex_config_check.hpp"

#include <mutex>
#include <utility>

#include "official_app/file_identity.hpp"
#include "setup/codex_config_facts.hpp"
#include "setup/codex_config_usable.hpp"

namespace tessaly::setup {
namespace {

namespace fs = std::filesystem;

std::mutex g_mutex;
std::optional<std::pair<official_app::FileIdentity, CodexConfigFacts>> g_kept;

// The facts of the file as it is now: kept ones while its identity holds, else from a new parse,
// kept when the file did not change while it was read and was already settled when the read began.
CodexConfigFacts current_facts(const fs::path& config_path) {
  const timespec started = official_app::file_clock_now();
  const auto identity = official_app::file_identity(config_path);
  if (!identity) return read_codex_config_facts(config_path);
  {
    std::lock_guard lock(g_mutex);
    if (g_kept && g_kept->first == *identity) return g_kept->second;
  }
  CodexConfigFacts facts = read_codex_config_facts(config_path);
  if (identity->settled_before(started) && official_app::file_identity(config_path) == identity) {
    std::lock_guard lock(g_mutex);
    g_kept.emplace(*identity, facts);
  }
  return facts;
}

}  // namespace

CodexConfigVerdict check_codex_config(const fs::path& config_path, const InstallState& state) {
  const CodexConfigFacts facts = current_facts(config_path);
  CodexConfigVerdict verdict;
  verdict.matches = codex_config_matches(facts, state);
  if (verdict.matches) verdict.unusable = codex_config_unusable(facts, config_path, state);
  verdict.managed_base_url = facts.managed_base_url;
  verdict.provider_missing = facts.provider_missing;
  return verdict;
}

}  // namespace tessaly::setup
