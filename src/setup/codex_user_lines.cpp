#include "setup/codex_user_lines.hpp"

#include <algorithm>
#include <utility>

#include "official_app/file_identity.hpp"
#include "setup/codex_config_text.hpp"
#include "setup/toml_editor.hpp"
#include "transaction/managed_files.hpp"
#include "transaction/read_guard.hpp"
#include "transaction/transaction_records.hpp"

namespace tessaly::setup {

namespace fs = std::filesystem;
using core::err;
using core::Result;

namespace {

std::optional<std::string> read_user_model_provider(const fs::path& config_path, const ManagedCodexEntries& entries) {
  auto text = read_text(config_path);
  if (!text || !*text || !parse_toml(**text)) return std::nullopt;
  auto kept = parse_toml(filter_managed_blocks(**text, TopLevelRule::drop, in_home(entries, config_path)).text);
  if (!kept) return std::nullopt;
  return string_of(kept->get("model_provider"));
}

}  // namespace

std::optional<std::string> user_model_provider(const fs::path& config_path, const ManagedCodexEntries& entries) {
  // Kept under the file's identity and the provider ids that decide what is the program's.
  static official_app::KeptFileAnswer<std::vector<std::string>, std::optional<std::string>> kept;
  return kept
      .get(config_path, entries.provider_ids,
           [&] { return std::pair(read_user_model_provider(config_path, entries), true); })
      .value_or(std::nullopt);
}

namespace {
// The user's top-level lines of the four keys in `text`; none when it holds the program's provider.
std::optional<CodexUserLines> user_lines_of(std::string_view text, const ManagedCodexEntries& entries);
}  // namespace

Result<std::optional<CodexUserLines>> user_lines_before_setup(const fs::path& config_path) {
  auto text = read_text(config_path);
  if (!text) return err("读取 Codex 配置失败: " + text.error());
  if (!*text) return std::optional<CodexUserLines>(CodexUserLines());
  return user_lines_of(**text, {});
}

std::vector<std::string> top_level_model_keys(const fs::path& config_path) {
  std::vector<std::string> keys;
  auto text = read_text(config_path);
  if (!text || !*text) return keys;
  std::string_view body = **text;
  if (body.starts_with(kBom)) body.remove_prefix(kBom.size());
  auto doc = TomlDocument::parse(normalize_line_ends(body));
  if (!doc) return keys;
  for (const TomlStatement& st : doc->statements()) {
    if (st.type == TomlStatement::Type::table || st.type == TomlStatement::Type::array_table) break;
    if (st.type == TomlStatement::Type::key_value && st.key.size() == 1) keys.push_back(st.key.front());
  }
  std::vector<std::string> found;
  for (std::string_view key : kSetKeys)
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) found.emplace_back(key);
  return found;
}

namespace {

std::optional<CodexUserLines> user_lines_of(std::string_view text, const ManagedCodexEntries& entries) {
  CodexUserLines lines;
  if (filter_managed_blocks(text, TopLevelRule::drop, entries).provider_found) return std::nullopt;

  std::string_view body = text;
  if (body.starts_with(kBom)) body.remove_prefix(kBom.size());
  lines.shape = shape_of(body);
  // Lexed as the write lexes it, so each key's pair is the statement the write sets in place. Text
  // that does not lex fails the write, which keeps nothing.
  auto doc = TomlDocument::parse(normalize_line_ends(body));
  if (!doc) return std::optional<CodexUserLines>(std::move(lines));
  for (const TomlStatement& st : doc->statements()) {
    if (st.type == TomlStatement::Type::table || st.type == TomlStatement::Type::array_table) break;
    if (st.type != TomlStatement::Type::key_value || st.key.size() != 1 || !one_of(st.key.front(), kSetKeys)) continue;
    std::string line = st.text;
    if (line.ends_with('\n')) line.pop_back();
    lines.emplace(st.key.front(), std::move(line));
  }
  return std::optional<CodexUserLines>(std::move(lines));
}

}  // namespace

void add_provider_id(ManagedCodexEntries& entries, const std::string& id) {
  if (!one_of(std::string_view(id), kRemovedProviderIds)) return;
  if (std::find(entries.provider_ids.begin(), entries.provider_ids.end(), id) == entries.provider_ids.end())
    entries.provider_ids.push_back(id);
}

namespace {

// What the transaction snapshots in `runtime` tell without the install state: every older provider
// id a snapshot's state names, and the user's lines of the newest snapshot that holds them -- its
// state's kept lines, or the top-level lines of its config.toml when that holds no provider of the
// program's (none when it had no config.toml).
void from_snapshots(const fs::path& runtime, ManagedCodexEntries& entries) {
  const fs::path folder = transaction::snapshots_dir(runtime);
  std::vector<std::string> names;
  if (files::list_dir(folder, names) != 0) return;
  struct Found {
    fs::path dir;
    transaction::TransactionManifest manifest;
  };
  std::vector<Found> found;
  for (const std::string& name : names) {
    auto manifest =
        transaction::read_json<transaction::TransactionManifest>(folder / name / transaction::kManifestName);
    if (manifest) found.push_back({folder / name, std::move(manifest).value()});
  }
  auto order = [](const transaction::TransactionManifest& m) {
    return std::make_tuple(m.created_order.size(), std::string_view(m.created_order), std::string_view(m.created_at));
  };
  std::stable_sort(found.begin(), found.end(),
                   [&](const Found& a, const Found& b) { return order(b.manifest) < order(a.manifest); });
  auto backup_text = [](const Found& f, const transaction::SnapshotFile& file) -> std::optional<std::string> {
    // A backup is a plain name inside its snapshot folder.
    if (!file.backup_file || file.backup_file->find('/') != std::string::npos || *file.backup_file == "..")
      return std::nullopt;
    auto text = read_text(f.dir / *file.backup_file);
    return text ? *text : std::nullopt;
  };
  for (const Found& f : found) {
    std::optional<CodexUserLines> lines;
    for (const transaction::SnapshotFile& file : f.manifest.files) {
      if (file.id == transaction::kRuntimeStateId && file.existed) {
        auto text = backup_text(f, file);
        auto state = text ? parse_state(*text) : Result<InstallState>(err("no state"));
        if (!state) continue;
        add_provider_id(entries, state->provider_id);
        if (state->codex_user_lines) lines = state->codex_user_lines;
      }
    }
    for (const transaction::SnapshotFile& file : f.manifest.files) {
      if (lines || file.id != transaction::kCodexConfigId) continue;
      if (!file.existed) {
        lines = CodexUserLines();
      } else if (auto text = backup_text(f, file)) {
        lines = user_lines_of(*text, entries);
      }
    }
    if (!entries.kept) entries.kept = std::move(lines);
  }
}

}  // namespace

ManagedCodexEntries managed_codex_entries(const fs::path& runtime) {
  ManagedCodexEntries entries;
  if (auto state = read_state(runtime)) {
    entries.catalog_path = state->model_catalog_path;
    entries.kept = state->codex_user_lines;
    add_provider_id(entries, state->provider_id);
  } else {
    from_snapshots(runtime, entries);
  }
  if (!entries.catalog_path) entries.catalog_path = transaction::path_text(runtime / transaction::kModelCatalogFile);
  return entries;
}

}  // namespace tessaly::setup
