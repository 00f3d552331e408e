/*
 * Recovers providers by comparing the config.toml of the oldest snapshot with the current one, and
 * merges back those that have gone. The search half reads the snapshot, extracts each missing
 * provider's statements and, where it applies, the model selection that pointed to one. The
 * restoring half repeats that search on freshly read text inside a guarded change, so the edit and
 * the text it is based on belong together. Its result tells apart nothing found (no ids), found
 * but not written, and written back.
 */
#include "setup/codex_taken_providers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <tuple>
#include <utility>

#include <toml++/toml.h>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "setup/codex_config_text.hpp"
#include "transaction/config_transaction.hpp"
#include "transaction/managed_files.hpp"
#include "transaction/managed_write.hpp"
#include "transaction/read_guard.hpp"
#include "transaction/transaction_records.hpp"

namespace tessaly::setup {

namespace fs = std::filesystem;
using core::err;
using core::Result;

namespace {

// The text of config.toml in the oldest transaction snapshot of `runtime`, its backup holding the
// bytes of its digest; none without one, or when config.toml did not exist then.
std::optional<std::pair<std::string, fs::path>> oldest_snapshot_config(const fs::path& runtime) {
  const fs::path folder = transaction::snapshots_dir(runtime);
  std::vector<std::string> names;
  if (files::list_dir(folder, names) != 0) return std::nullopt;
  std::optional<std::pair<fs::path, transaction::TransactionManifest>> oldest;
  // Comparing the length before the text orders unpadded decimal strings as numbers: "9" comes
  // before "10", although plain text order says the opposite. The creation time only breaks ties.
  auto order = [](const transaction::TransactionManifest& m) {
    return std::make_tuple(m.created_order.size(), std::string_view(m.created_order), std::string_view(m.created_at));
  };
  for (const std::string& name : names) {
    auto manifest =
        transaction::read_json<transaction::TransactionManifest>(folder / name / transaction::kManifestName);
    // Folders without a readable manifest are passed over, and on a full tie the one listed first
    // stays.
    if (manifest && (!oldest || order(*manifest) < order(oldest->second)))
      oldest.emplace(folder / name, std::move(manifest).value());
  }
  // From here on only this snapshot counts. If its config.toml is absent or fails a check, no
  // later snapshot is tried, as that one could already hold changed text.
  if (!oldest) return std::nullopt;
  for (const transaction::SnapshotFile& file : oldest->second.files) {
    if (file.id != transaction::kCodexConfigId || !file.existed || !file.backup_file || !file.sha256) continue;
    if (file.backup_file->find('/') != std::string::npos || *file.backup_file == "..") return std::nullopt;
    const fs::path backup = oldest->first / *file.backup_file;
    auto text = read_text(backup);
    // The digest ties the backup to its manifest; a backup altered or cut short since then gives
    // no result instead of wrong statements.
    if (!text || !*text || core::sha256_hex(**text) != *file.sha256) return std::nullopt;
    return std::pair(std::move(**text), backup);
  }
  return std::nullopt;
}

}  // namespace

TakenProviders providers_taken_earlier(const fs::path& runtime, const std::optional<std::string>& now) {
  TakenProviders taken;
  auto first = oldest_snapshot_config(runtime);
  if (!first) return taken;
  // Only a file that held nothing of the program's is from before its first change.
  if (filter_managed_blocks(first->first, TopLevelRule::drop, {}).program_found) return taken;
  // A missing file is parsed as empty text, so every provider of the snapshot counts as absent
  // from it.
  auto current = parse_toml(now.value_or(""));
  if (!current) return taken;
  const toml::table* current_providers = (*current)["model_providers"].as_table();
  for (auto id : kRemovedProviderIds) {
    if (id == kProviderId) continue;
    // The lookup is in the parsed table, so a provider written as a header, dotted keys or an
    // inline table is found alike and is not added twice.
    if (current_providers != nullptr && current_providers->contains(id)) continue;
    ManagedCodexEntries as_owned;
    // Naming the id as owned makes the filter serve as an extractor: what it would drop from the
    // snapshot comes back sorted by form. Three empty strings mean the snapshot never held this
    // provider.
    as_owned.provider_ids = {std::string(id)};
    const Filtered f = filter_managed_blocks(first->first, TopLevelRule::drop, as_owned);
    if (f.provider_sections.empty() && f.provider_table_pairs.empty() && f.provider_top_pairs.empty()) continue;
    taken.ids.emplace_back(id);
    auto join = [](std::string& to, const std::string& more) {
      if (!more.empty()) to += (to.empty() ? "" : "\n") + more;
    };
    join(taken.sections, f.provider_sections);
    join(taken.table_pairs, f.provider_table_pairs);
    join(taken.top_pairs, f.provider_top_pairs);
  }
  if (taken.ids.empty()) return taken;
  taken.original = first->second;
  const CodexUserLines lines = top_level_lines(first->first);
  if (const std::string* provider = kept_line(&lines, "model_provider")) {
    // The kept line is a complete statement, so it can be parsed alone to get its value.
    auto parsed = parse_toml(*provider);
    const std::optional<std::string> id = parsed ? string_of(parsed->get("model_provider")) : std::nullopt;
    // A selection that names some other provider is left out, since that provider is not among
    // those being returned.
    if (id && std::find(taken.ids.begin(), taken.ids.end(), *id) != taken.ids.end()) {
      for (const char* key : {"model_provider", "model"})
        if (const std::string* line = kept_line(&lines, key)) taken.selection.emplace(key, *line);
    }
  }
  return taken;
}

Result<TakenProviders> give_back_taken_providers(const fs::path& config_path, const fs::path& runtime,
                                                 const ManagedCodexEntries& entries) {
  TakenProviders given;
  TESSALY_TRY(transaction::change_unraced(config_path, [&]() -> core::Status {
    // Cleared first, so that if the step runs again nothing of an earlier pass remains in the
    // result.
    given = {};
    auto now = read_text(config_path);
    if (!now) return err("读取 Codex 配置失败: " + now.error());
    TakenProviders taken = providers_taken_earlier(runtime, *now);
    if (taken.ids.empty()) return {};
    const std::string current = now->value_or("");
    std::string_view body = current;
    const bool bom = body.starts_with(kBom);
    if (bom) body.remove_prefix(kBom.size());
    // The edits work on text without a byte order mark and with normalized line ends; both the
    // mark and the file's shape are put back before the write.
    std::string text = core::trim(normalize_line_ends(body));
    if (!taken.sections.empty()) text += (text.empty() ? "" : "\n\n") + taken.sections;
    if (!taken.table_pairs.empty()) text = with_provider_table_pairs(text, taken.table_pairs);
    if (!taken.top_pairs.empty()) text = with_top_level_pairs(text, taken.top_pairs);
    // The user's selection that the older setup replaced, where the program's is gone and no kept
    // line took its place.
    if (!entries.kept && !taken.selection.empty()) {
      const CodexUserLines now_lines = top_level_lines(text);
      // Either key alone blocks the selection: with only `model` set, adding the old
      // `model_provider` would pair that model with a provider it was not chosen for.
      if (!kept_line(&now_lines, "model_provider") && !kept_line(&now_lines, "model")) {
        std::string pairs;
        for (const char* key : {"model", "model_provider"})
          if (const std::string* line = kept_line(&taken.selection, key)) pairs += (pairs.empty() ? "" : "\n") + *line;
        text = with_top_level_pairs(text, pairs);
      }
    }
    // Where they no longer fit the file, or an id of theirs is the program's now (they would count
    // as its entries), they are named and left where they are kept.
    const bool named_by_program = std::any_of(taken.ids.begin(), taken.ids.end(), [&](const std::string& id) {
      return std::find(entries.provider_ids.begin(), entries.provider_ids.end(), id) != entries.provider_ids.end();
    });
    // This still returns success, with the ids filled in and `given_back` false, so the caller can
    // report them.
    if (named_by_program || !parse_toml(text)) {
      taken.given_back = false;
      given = std::move(taken);
      return {};
    }
    // Taken from the body as read, before the edits, so an existing file keeps its own form; a new
    // file just gets a final newline.
    const std::optional<CodexFileShape> shape = *now ? shape_of(body) : std::nullopt;
    text = (bom ? std::string(kBom) : std::string()) + (shape ? in_shape(text, *shape) : text + '\n');
    // A file the clean removed comes back no more readable than the user's was.
    struct stat st {};
    // The mask drops execute bits: a copy with mode 0600 gives 0600, and 0755 gives 0644. An
    // existing file, or a copy that cannot be examined, leads to 0666.
    const unsigned mode =
        !*now && ::stat(taken.original.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode) & 0666u : 0666u;
    if (auto written = transaction::managed_write(config_path, text, {.mode = mode, .follow_link = true}); !written) {
      return err("重写 Codex 配置失败: " + written.error());
    }
    taken.given_back = true;
    // Set only after the write succeeded; on an error the macro returns before `given` is used.
    given = std::move(taken);
    return {};
  }));
  return given;
}
}  // namespace tessaly::setup
