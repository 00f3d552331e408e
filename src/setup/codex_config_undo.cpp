#include "setup/codex_config_undo.hpp"

#include "core/text.hpp"
#include "setup/codex_config_text.hpp"
#include "setup/toml_editor.hpp"
#include "transaction/managed_files.hpp"
#include "transaction/read_guard.hpp"
#include "transaction/transaction_records.hpp"

namespace tessaly::setup {

using core::err;
using core::Result;

Result<std::optional<std::string>> undo_codex_config_text(const std::optional<std::string>& begin,
                                                          const std::optional<std::string>& now,
                                                          const ManagedCodexEntries& entries) {
  if (!now || (begin && *begin == *now)) return begin;
  const std::string_view begin_text = begin ? std::string_view(*begin) : std::string_view();
  ManagedCodexEntries at_begin = entries;
  at_begin.kept = top_level_lines(begin_text);
  const Filtered program_at_begin = filter_managed_blocks(begin_text, TopLevelRule::drop, at_begin);
  // Each pair of the program's becomes the file's line for its key at begin, or goes.
  const Filtered undone = filter_managed_blocks(*now, TopLevelRule::give_back, at_begin);
  std::string text = undone.text;
  if (program_at_begin.provider_found) {
    // A clean of this transaction gave the user's kept lines back in place of the program's: they
    // are the program's entries of begin again.
    if (entries.kept) text = replace_top_level_lines(text, *entries.kept, *at_begin.kept);
    // The program's entries of begin come back whole: a pair the text lost since, and the sections.
    if (auto doc = TomlDocument::parse(text)) {
      bool added = false;
      for (std::string_view key : kSetKeys) {
        const std::string* line = kept_line(&*at_begin.kept, key);
        if (line == nullptr || doc->kind(key) != TomlKind::absent) continue;
        if (auto lexed = lex_toml_statement(*line); lexed && lexed->string_value) {
          doc->set(key, *lexed->string_value);
          added = true;
        }
      }
      if (added) text = core::trim(doc->render());
    }
    if (!program_at_begin.provider_sections.empty()) {
      text += (text.empty() ? "" : "\n\n") + program_at_begin.provider_sections;
    }
    // Pairs of the provider in the other forms Codex loads go back where such pairs stand.
    std::string with_pairs = text;
    if (!program_at_begin.provider_table_pairs.empty())
      with_pairs = with_provider_table_pairs(with_pairs, program_at_begin.provider_table_pairs);
    if (!program_at_begin.provider_top_pairs.empty())
      with_pairs = with_top_level_pairs(with_pairs, program_at_begin.provider_top_pairs);
    // Where they cannot, no `model_provider` names a provider that is not there.
    text = without_dangling_provider(parse_toml(with_pairs) ? with_pairs : text, program_at_begin.owned);
    text += '\n';
  } else {
    if (text.empty() && !begin) return std::optional<std::string>();
    std::string_view body = begin_text;
    if (body.starts_with(kBom)) body.remove_prefix(kBom.size());
    const std::optional<CodexFileShape> shape = begin ? shape_of(body) : std::nullopt;
    text = shape ? in_shape(text, *shape) : text + '\n';
  }
  // Nothing but white space between statements differs from begin: no one else wrote a setting.
  if (begin && settings_only(text) == settings_only(*begin)) return begin;
  if (parse_toml(*now) && !parse_toml(text)) {
    auto checked = parse_toml(text);
    return err("撤销本次对 Codex 配置的修改失败: 结果不是有效 TOML: " + checked.error());
  }
  return std::optional<std::string>(std::move(text));
}

namespace {

// The undo of config.toml in every transaction: the edit above, with the program's entries that the
// transaction's files and the state of its begin name.
Result<std::optional<std::string>> undo_codex_config(const std::vector<transaction::ManagedFile>& files,
                                                     const std::optional<std::string>& begin,
                                                     const std::optional<std::string>& now,
                                                     const transaction::BeginText& begin_of) {
  ManagedCodexEntries entries;
  for (const auto& file : files) {
    if (file.id == transaction::kModelCatalogId) entries.catalog_path = transaction::path_text(file.path);
    if (file.id == transaction::kCodexConfigId) entries.codex_home = transaction::path_text(file.path.parent_path());
  }
  // The user's lines the state kept at begin: what a clean of this transaction gave back.
  if (auto state_text = begin_of(transaction::kRuntimeStateId)) {
    if (auto state = parse_state(*state_text)) {
      entries.kept = state->codex_user_lines;
      add_provider_id(entries, state->provider_id);
    }
  }
  return undo_codex_config_text(begin, now, entries);
}

}  // namespace

std::vector<transaction::ManagedFile> managed_configuration_files(const core::InstallerPaths& paths) {
  return transaction::managed_configuration_files(paths, undo_codex_config);
}
}  // namespace tessaly::setup
