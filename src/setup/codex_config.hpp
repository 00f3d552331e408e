#pragma once

// Codex's `config.toml`: the program owns the provider table `model_providers.tessaly_router` with
// everything under it, and the top-level keys `model_provider`, `model_catalog_json`, `model` and
// `model_reasoning_effort` while they hold its values (the managed id, its catalog path; the last two
// while that `model_provider` is in place). The same holds for the marked blocks that older versions
// wrote, and for a provider under an id they used (`local_ollama`, ...) on evidence that the program
// wrote it: marker lines around it, the program's token helper in it, or the install state or a
// transaction snapshot naming the id; without evidence it is the user's own provider. Everything
// else is the user's and keeps its text. What the user had for the four keys before the first setup is kept in the
// install state (CodexUserLines) and given back when the program's entries are cleaned.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.hpp"
#include "core/result.hpp"
#include "setup/install_state.hpp"
#include "transaction/managed_files.hpp"

namespace tessaly::setup {

// What Codex runs to obtain the bearer token.
struct TokenHelperCommand {
  std::string command;
  std::vector<std::string> args;

  bool operator==(const TokenHelperCommand&) const = default;
};

// The running executable with the token-helper switch, the install state's path and the address of
// the service the entry sends to (the helper hands out no key of a state for another). Fails with
// "定位 Tessaly失败: {}" when the executable cannot be found or a path is not valid UTF-8 (a lossy
// path would name no file).
core::Result<TokenHelperCommand> token_helper_command(const std::filesystem::path& runtime,
                                                      const std::string& gateway_base_url);
core::Result<TokenHelperCommand> token_helper_command_for(const std::filesystem::path& executable,
                                                          const std::filesystem::path& runtime,
                                                          const std::string& gateway_base_url);

// Writes the managed entries for `state` (the command is needed unless its token mode is "none").
// The four top-level keys are set in place of their existing pairs; new ones follow the last
// top-level pair. A provider under an older id stays unless the file shows it is the program's
// (see above). The user's content keeps its text; the result is checked by a full parse before the atomic write.
// Failure texts: "创建 Codex 配置目录失败: {}", "读取 Codex 配置失败: {}", "现有 Codex 配置不是有效 TOML: {}",
// kInlineProvidersText (a `model_providers` that is no standard table), "缺少 Token Helper 配置",
// "写入前校验 Codex 配置失败: {}", "写入 Codex 配置失败: {}".
core::Status write_codex_config(const std::filesystem::path& config_path, const InstallState& state,
                                const std::optional<TokenHelperCommand>& command);

// What codex_config_matches and codex_config_unusable look at in the file, from one read and parse.
struct CodexConfigFacts {
  bool parsed = false;  // read as UTF-8 and parsed as TOML; nothing else is set otherwise
  std::optional<std::string> model_provider;
  std::optional<std::string> model;
  bool provider_table = false;  // model_providers.tessaly_router, both standard tables
  std::optional<std::string> base_url;
  std::optional<std::string> wire_api;
  bool catalog_named = false;          // a top-level model_catalog_json of any type
  std::optional<std::string> catalog;  // its text, when it is a string
  std::optional<std::string> auth_command;
  // model_providers.tessaly_router.base_url in any table form (what managed_provider_base_url answers).
  std::optional<std::string> managed_base_url;
  // The top-level `model_provider` names the managed provider, which the file does not hold as a
  // table in any form: Codex refuses to load it.
  bool provider_missing = false;
};

// The facts of the file as it is now. Never fails.
CodexConfigFacts read_codex_config_facts(const std::filesystem::path& config_path);

// Whether the file points Codex at the state's service: `model_provider`, `model`, and the standard
// table `model_providers.tessaly_router` with its `base_url` and `wire_api` "responses", compared
// exactly but for `base_url`, which may spell the state's address otherwise
// (core::same_service_address). False for every problem.
bool codex_config_matches(const std::filesystem::path& config_path, const InstallState& state);
bool codex_config_matches(const CodexConfigFacts& facts, const InstallState& state);

// The `base_url` of the standard table `model_providers.tessaly_router`; none when the file cannot
// be read or parsed or has none.
std::optional<std::string> managed_provider_base_url(const std::filesystem::path& config_path);

// What keeps Codex from using a file that matches `state`, as a sentence for the user; none when
// nothing does. The catalog named by the top-level `model_catalog_json` must be a regular file
// holding JSON, and unless the state's token mode is "none" the managed provider's `auth.command`
// must name an executable regular file (a bare name is looked up on PATH, as Codex does). A file
// that cannot be read or parsed is left to codex_config_matches and gives none here.
std::optional<std::string> codex_config_unusable(const std::filesystem::path& config_path, const InstallState& state);
// The same for facts read from the file at `config_path` (a relative catalog is found from its
// folder); the catalog and the helper are looked at afresh, as they change without the file changing.
std::optional<std::string> codex_config_unusable(const CodexConfigFacts& facts,
                                                 const std::filesystem::path& config_path, const InstallState& state);

// What tells the program's entries in config.toml from the user's, beyond the managed provider
// itself: the catalog path the install state names (the program's `model_catalog_json` names that
// file: the same text, the same path less "." components and repeated separators, or the same device
// and inode), and the user's own lines that the first setup kept.
struct ManagedCodexEntries {
  std::optional<std::string> catalog_path;
  std::optional<CodexUserLines> kept;
  // Older provider ids that the install state or a transaction record names: the program's entries
  // under them. An older id without such evidence in the file itself is the user's own provider.
  std::vector<std::string> provider_ids;
  // Codex's home, from which a relative catalog path is resolved as Codex resolves it (the calls
  // given the config path set it to that file's folder).
  std::optional<std::string> codex_home;
};

// From the install state in `runtime`. Without a readable state (or a catalog in it), the catalog
// path is the one a setup writes in `runtime`; without a readable state the user's lines and the
// provider ids come from the newest transaction snapshot that holds them (a state with kept lines,
// or a config.toml without the program's provider), and none are kept when no snapshot does.
ManagedCodexEntries managed_codex_entries(const std::filesystem::path& runtime);

// The path Codex reads for a `model_catalog_json` value: `~` and `~/...` from the home directory,
// a relative path from Codex's home `codex_home`.
std::filesystem::path resolved_catalog_path(const std::string& value, const std::filesystem::path& codex_home);

// Whether the file still holds anything of the program's, counted exactly as the clean removes it:
// a marker line, any table, dotted key or inline table under the managed provider or an older one of
// the program's (by the evidence above, `entries.provider_ids` among it), the top-level
// `model_provider` that is exactly one of their ids, or the top-level `model_catalog_json` that names
// the catalog of `entries.catalog_path` as Codex resolves the value from this file's folder (either,
// between marker lines, whatever its value). Keys
// are read by the lexer, in any
// spacing or quoting; the same words with other values, in a comment or in a table of the user's (a
// profile) are the user's text. False for a missing file; "读取 Codex 配置失败: {}".
core::Result<bool> managed_config_present(const std::filesystem::path& config_path,
                                          const ManagedCodexEntries& entries = {});

// The top-level `model_provider` of the file when it names a provider of the user's own (the clean
// keeps it) and the file parses; none otherwise.
std::optional<std::string> user_model_provider(const std::filesystem::path& config_path,
                                               const ManagedCodexEntries& entries = {});

// The user's own top-level pairs of the four keys, each as written, when the file holds no managed
// provider (no marker line, no entry under a provider that remove_managed_blocks removes, no
// top-level `model_provider` naming it): what a setup keeps before it sets them. An empty record for a missing
// file; none when the managed provider is there, so that a later setup keeps what was kept before.
// "读取 Codex 配置失败: {}".
core::Result<std::optional<CodexUserLines>> user_lines_before_setup(const std::filesystem::path& config_path);

// Which of `model`, `model_provider`, `model_reasoning_effort` and `model_catalog_json` the file sets
// at its top level, in that order; none for a file that is missing or cannot be read or lexed.
std::vector<std::string> top_level_model_keys(const std::filesystem::path& config_path);

// The undo of a transaction's change of config.toml, as an edit of the file's text now (none: no
// file) against its text at begin: the program's entries now (as clean_codex_config counts them,
// `entries.catalog_path` naming the catalog) become those of begin -- the four top-level pairs as
// begin wrote them, and the managed provider's sections appended whole when begin held it -- or
// go, and everything else stays as it is now. The provider's dotted pairs and inline table of begin
// go back under `[model_providers]` (a new one at the end when there is none) or after the last
// top-level pair, as begin had them; when the result would not parse so, they are left out, and a
// top-level `model_provider` that names a provider the result lacks goes, so that Codex can load
// it. When begin held the managed provider, a top-level
// pair that is exactly the line `entries.kept` has for its key (what a clean gave back) is the
// program's too. When the result differs from begin only in white
// space between statements, it is begin's bytes; a result that would turn valid TOML into invalid
// fails with "撤销本次对 Codex 配置的修改失败: 结果不是有效 TOML: {}". None: the file is to be removed.
core::Result<std::optional<std::string>> undo_codex_config_text(const std::optional<std::string>& begin,
                                                                const std::optional<std::string>& now,
                                                                const ManagedCodexEntries& entries);

// The managed files of every configuration transaction (transaction::managed_configuration_files),
// config.toml undone by undo_codex_config_text: the program's entries are those that the catalog of
// the files and the install state of the transaction's begin name.
std::vector<transaction::ManagedFile> managed_configuration_files(const core::InstallerPaths& paths);

// Removes the program's entries statement by statement (the file need not be valid TOML); deletes
// the file, and its directory when empty, when nothing else is left. Returns whether the file
// changed. Failure texts: "读取 Codex 配置失败: {}", "重写 Codex 配置失败: {}", "删除 Codex 配置失败: {}".
// What goes: the marker lines; every table, dotted key and inline table under a provider of the
// program's (a comment directly above a table that follows such a section stays with that table); the
// top-level `model_provider` holding one of their ids, `model_catalog_json` naming the catalog of
// `entries.catalog_path`, and, while that `model_provider` is in place, `model` (between marker
// lines, these pairs whatever they hold). Without kept lines a reasoning effort of "medium" (the only
// one the program writes) goes while the provider is in place; another stays. With `entries.kept`, each of those pairs
// and, while the provider is in place, `model_reasoning_effort` becomes the user's line for that key, or goes when they
// had none (with the blank line a pair added before a table brought along); a pair holding anything else is the user's
// and stays. With the kept shape, the file gets back its white space before and after its text and its CR LF line ends,
// and a file the user had without any setting stays (empty, or as blank as it was) instead of being deleted.
core::Result<bool> clean_codex_config(const std::filesystem::path& config_path,
                                      const ManagedCodexEntries& entries = {});

// clean_codex_config as one guarded read-modify-write (transaction::change_unraced): redone on the
// new text when another program (the Codex CLI) writes the file before the clean's rename.
core::Result<bool> clean_codex_config_unraced(const std::filesystem::path& config_path,
                                              const ManagedCodexEntries& entries = {});

// The user's own providers under the ids older versions used (`local_ollama`, ...) that config.toml
// held before the program first changed it -- in the oldest transaction snapshot, when its
// config.toml held nothing of the program's -- and that `now` (none: no file) holds in no form: an
// older version's setup took them. Their ids, and their statements as they stood there.
struct TakenProviders {
  std::vector<std::string> ids;
  std::string sections;            // their tables, from each header to the next table's
  std::string table_pairs;         // their dotted keys and inline tables under `[model_providers]`
  std::string top_pairs;           // their dotted keys at the top level
  std::filesystem::path original;  // the snapshot's copy of that config.toml
  bool given_back = false;
};
TakenProviders providers_taken_earlier(const std::filesystem::path& runtime, const std::optional<std::string>& now);

// Puts the providers of providers_taken_earlier back into config.toml, as one guarded
// read-modify-write: the tables at the end, the pairs where such pairs stand. When the result
// would not be valid TOML, or `entries` name one of the ids as the program's, nothing is written
// and `given_back` is false. No ids: nothing to give back. "读取 Codex 配置失败: {}",
// "重写 Codex 配置失败: {}".
core::Result<TakenProviders> give_back_taken_providers(const std::filesystem::path& config_path,
                                                       const std::filesystem::path& runtime,
                                                       const ManagedCodexEntries& entries);

// The filter that writing and cleaning share, without the install state: drops the marker lines,
// everything under the managed provider and the older ones the file shows to be the program's, the
// top-level `model_provider` naming one of them and, while it is there, `model` and a "medium"
// reasoning effort (between marker lines, also `model_catalog_json`). Lines inside multi-line values are never read as
// headers or keys. Line ends become LF; the result is trimmed.
std::string remove_managed_blocks(std::string_view text);

}  // namespace tessaly::setup
