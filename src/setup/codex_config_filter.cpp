#include "setup/codex_config_filter.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/path_components.hpp"
#include "core/text.hpp"
#include "setup/codex_config_text.hpp"
#include "setup/token_helper.hpp"
#include "setup/toml_editor.hpp"
#include "transaction/config_transaction.hpp"
#include "transaction/read_guard.hpp"

namespace tessaly::setup {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kMarkerLines = {
    "# >>> Tessaly Managed Config",
    "# <<< Tessaly Managed Config",
    "# >>> OrvaneCodex Gateway PoC",
    "# <<< OrvaneCodex Gateway PoC",
};

// The provider id a key path, full from the document's root, names under `model_providers`, when it
// is one of the ids the program wrote; none otherwise.
std::optional<std::string_view> removed_provider_of(const std::vector<std::string>& path) {
  if (path.size() < 2 || path[0] != "model_providers") return std::nullopt;
  for (auto id : kRemovedProviderIds) {
    if (path[1] == id) return id;
  }
  return std::nullopt;
}

// Whether `text` holds one of the token helper's switches as a quoted string.
bool names_token_helper(std::string_view text) {
  for (std::string_view the_switch : {kTokenHelperSwitch, kLegacyTokenHelperSwitch}) {
    for (char quote : {'"', '\''}) {
      if (text.find(quote + std::string(the_switch) + quote) != std::string_view::npos) return true;
    }
  }
  return false;
}

// The provider ids whose entries in the text are the program's: the managed id always, an older id
// only on evidence that the program wrote it -- an entry of it between marker lines, one that runs
// the program's token helper, or the id named in `entries.provider_ids` (by the install state or a
// transaction record). Without evidence an older id is the user's own provider.
std::vector<std::string_view> owned_provider_ids(const std::vector<Statement>& statements,
                                                 const std::vector<std::string_view>& lines,
                                                 const ManagedCodexEntries& entries) {
  std::vector<std::string_view> owned = {kProviderId};
  auto own = [&](std::string_view id) {
    if (std::find(owned.begin(), owned.end(), id) == owned.end()) owned.push_back(id);
  };
  for (auto id : kRemovedProviderIds) {
    if (std::find(entries.provider_ids.begin(), entries.provider_ids.end(), id) != entries.provider_ids.end()) own(id);
  }
  bool marked = false;
  bool in_table = false;
  std::optional<std::vector<std::string>> section = std::vector<std::string>();
  for (const Statement& st : statements) {
    const std::string_view t = st.trimmed;
    if (one_of(t, kMarkerLines)) {
      marked = t.starts_with("# >>>");
      continue;
    }
    std::optional<std::vector<std::string>> path;
    if (st.header()) {
      in_table = true;
      section = path = st.lexed->key;
    } else if (t.starts_with('[') && (in_table || header_like(t))) {
      in_table = true;
      section = std::nullopt;
    } else if (st.pair() && section) {
      path = *section;
      path->insert(path->end(), st.lexed->key.begin(), st.lexed->key.end());
    }
    const std::optional<std::string_view> id = path ? removed_provider_of(*path) : std::nullopt;
    if (id && (marked || (st.pair() && names_token_helper(statement_text(st, lines))))) own(*id);
  }
  return owned;
}

// Whether the catalog path `value` names the program's catalog `ours`, once resolved as Codex
// resolves it (from `codex_home` when relative): the same text, the same path once "." and ".."
// components and repeated separators are dropped, or the same file (device and inode).
bool names_catalog(const std::string& value, const std::string& ours, const std::optional<std::string>& codex_home) {
  if (value == ours) return true;
  if (value.empty() || ours.empty()) return false;
  const fs::path resolved = resolved_catalog_path(value, codex_home ? fs::path(*codex_home) : fs::path());
  if (core::same_path_components(resolved, fs::path(ours)) ||
      core::same_path_components(resolved.lexically_normal(), fs::path(ours).lexically_normal()))
    return true;
  struct stat a {
  }, b{};
  return ::stat(resolved.c_str(), &a) == 0 && ::stat(ours.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

}  // namespace

Filtered filter_managed_blocks(std::string_view text, TopLevelRule rule, const ManagedCodexEntries& entries) {
  Filtered result;
  const CodexUserLines* kept = entries.kept ? &*entries.kept : nullptr;
  // A byte-order mark is no part of the first line's text; it stays in front of the result.
  const bool bom = text.starts_with(kBom);
  if (bom) text.remove_prefix(kBom.size());
  std::string normalized = normalize_line_ends(text);
  std::vector<std::string_view> lines = split_lines(normalized);
  const std::vector<Statement> statements = statements_of(lines);

  // A `model_provider` naming a provider whose entries go is the program's, and `model` and the
  // reasoning effort are the program's only while it is in place.
  const std::vector<std::string_view> owned = owned_provider_ids(statements, lines, entries);
  auto removed_provider = [&](const std::optional<std::string>& value) {
    return value && std::find(owned.begin(), owned.end(), std::string_view(*value)) != owned.end();
  };
  auto under_removed_provider = [&](const std::vector<std::string>& path) {
    const std::optional<std::string_view> id = removed_provider_of(path);
    return id && std::find(owned.begin(), owned.end(), *id) != owned.end();
  };
  bool provider_in_place = false;
  for (const Statement& st : statements) {
    if (st.trimmed.starts_with('[') && header_like(st.trimmed)) break;
    if (st.pair_of("model_provider") && removed_provider(st.lexed->string_value)) provider_in_place = true;
  }

  bool skipping = false;
  bool in_table = false;
  // The current table's key path; none under a header that does not lex.
  std::optional<std::vector<std::string>> section = std::vector<std::string>();
  // While skipping: the comment lines since the last other line, which belong to a table that follows.
  std::vector<const Statement*> comments;
  // Between an opening and a closing marker line: what an older version wrote, whatever its values.
  bool marked = false;
  std::vector<std::string_view> kept_keys;  // keys already given back
  // The last statement was a pair the program added at the top level after a blank line (or the
  // start): the blank line after it came with it.
  bool added_after_gap = false;
  bool last_blank = true;
  std::string out;
  bool first_kept = true;
  auto emit = [&](const Statement& st) {
    for (std::size_t j = st.first; j < st.end; ++j) {
      if (!first_kept) out += '\n';
      out.append(lines[j]);
      first_kept = false;
    }
  };
  auto emit_line = [&](std::string_view line) {
    if (!first_kept) out += '\n';
    out.append(line);
    first_kept = false;
  };
  auto found_provider = [&] { result.program_found = result.provider_found = true; };
  auto capture = [&](const Statement& st) {
    for (std::size_t j = st.first; j < st.end; ++j) {
      if (!result.provider_sections.empty()) result.provider_sections += '\n';
      result.provider_sections.append(lines[j]);
    }
  };
  auto capture_comments = [&] {
    for (const Statement* comment : comments) capture(*comment);
    comments.clear();
  };

  for (const Statement& st : statements) {
    const std::string_view t = st.trimmed;
    bool keep = true;
    const std::string* replacement = nullptr;
    bool added = false;
    if (one_of(t, kMarkerLines)) {
      keep = false;
      found_provider();
      marked = t.starts_with("# >>>");
    } else if (st.header() && under_removed_provider(st.lexed->key)) {
      keep = false;
      found_provider();
      skipping = in_table = true;
      capture_comments();
      capture(st);
    } else if (skipping) {
      keep = header_like(t);
      if (keep) {
        skipping = false;
        section = st.header() ? std::optional(st.lexed->key) : std::nullopt;
        for (const Statement* comment : comments) emit(*comment);
        comments.clear();
      } else if (t.starts_with('#')) {
        comments.push_back(&st);
      } else {
        capture_comments();
        capture(st);
      }
    } else if (t.starts_with('[') && (in_table || header_like(t))) {
      in_table = true;
      section = st.header() ? std::optional(st.lexed->key) : std::nullopt;
    } else if (st.pair() && section) {
      std::vector<std::string> path = *section;
      path.insert(path.end(), st.lexed->key.begin(), st.lexed->key.end());
      // One of the four keys at the top level, as the constant (kept_keys outlives `path`).
      auto four = std::find(kSetKeys.begin(), kSetKeys.end(), path[0]);
      if (in_table || st.lexed->key.size() != 1) four = kSetKeys.end();
      if (under_removed_provider(path)) {
        keep = false;
        std::string& pairs = section->empty() ? result.provider_top_pairs : result.provider_table_pairs;
        if (section->empty() || *section == std::vector<std::string>{"model_providers"}) {
          if (!pairs.empty()) pairs += '\n';
          pairs.append(statement_text(st, lines));
        }
        found_provider();
      } else if (four != kSetKeys.end()) {
        const std::string_view key = *four;
        const std::optional<std::string>& value = st.lexed->string_value;
        bool ours = provider_in_place || marked;
        if (key == "model_provider") {
          ours = marked || removed_provider(value);
          if (ours) found_provider();
        } else if (key == "model_catalog_json") {
          ours = marked ||
                 (entries.catalog_path && value && names_catalog(*value, *entries.catalog_path, entries.codex_home));
          result.program_found = result.program_found || ours;
        }
        if (rule == TopLevelRule::drop) {
          // The program writes only "medium" as a reasoning effort of its own.
          keep = !ours || (key == "model_reasoning_effort" && value != kWrittenEffort);
        } else if (rule == TopLevelRule::give_back && ours) {
          const std::string* line = kept_line(kept, key);
          bool first = std::find(kept_keys.begin(), kept_keys.end(), key) == kept_keys.end();
          kept_keys.push_back(key);
          keep = line != nullptr && first;
          if (keep) replacement = line;
          added = line == nullptr;
        }
      }
    } else if (!in_table && rule == TopLevelRule::give_back && added_after_gap && t.empty()) {
      keep = false;
    }
    added_after_gap = added && (added_after_gap || last_blank);

    if (replacement != nullptr) {
      emit_line(*replacement);
      last_blank = false;
    } else if (keep) {
      emit(st);
      last_blank = t.empty();
    } else if (!added) {
      last_blank = last_blank && t.empty();
    }
  }
  capture_comments();
  result.text = core::trim(out);
  result.provider_sections = core::trim(result.provider_sections);
  result.owned = owned;
  if (bom && !result.text.empty()) result.text.insert(0, kBom);
  return result;
}

ManagedCodexEntries in_home(ManagedCodexEntries entries, const fs::path& config_path) {
  if (!entries.codex_home) entries.codex_home = transaction::path_text(config_path.parent_path());
  return entries;
}

fs::path resolved_catalog_path(const std::string& value, const fs::path& codex_home) {
  fs::path path(value);
  if (value == "~" || value.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') path = fs::path(home) / value.substr(value.size() == 1 ? 1 : 2);
  }
  if (path.is_relative() && !codex_home.empty()) path = codex_home / path;
  return path;
}

std::string remove_managed_blocks(std::string_view text) {
  return filter_managed_blocks(text, TopLevelRule::drop, {}).text;
}

}  // namespace tessaly::setup
