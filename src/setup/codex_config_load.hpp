#pragma once

// What Codex does with config.toml: whether it loads the file at all. The program's own rules
// (the file parses as TOML, no provider under an id Codex reserves, every provider's wire API the
// one Codex speaks) answer without the CLI; the detected Codex CLI answers for everything else by
// loading the file itself. Codex refuses the whole file over any of these, so every `codex` run fails.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "setup/codex_config_facts.hpp"
#include "setup/codex_config_filter.hpp"

namespace tessaly::setup {

struct CodexConfigRefusal {
  enum class Kind {
    unparsable,  // not TOML; `line` and `column` are those of the user's file
    refused,     // TOML that Codex will not load
    unchecked,   // the CLI did not answer whether it loads the file, asked twice
  };
  Kind kind = Kind::refused;
  // The sentence for the user: where, why (Codex's own words) and what to edit.
  std::string detail;
  int line = 0;
  int column = 0;
};

// The ids Codex keeps for its built-in providers and refuses under `model_providers`.
inline constexpr std::string_view kReservedProviderIds[] = {"openai", "ollama", "lmstudio"};

// The program's rules over a file's text; none when they find nothing.
std::optional<CodexConfigRefusal> codex_rules_refusal(std::string_view text);

// One read and parse of config.toml and what the program works out from it, shared by the rules, the
// facts and the user's provider. What a parse found is kept under the digest of the file's bytes (in
// memory and in the cache folder, official_app::kept_answer), so that an unchanged file is read and
// hashed, never parsed again, also by a later start; a file whose identity stayed the same since it
// was settled is not even read again by this process.
struct CodexConfigReading {
  bool found = false;  // the file exists and could be read; nothing else is set otherwise
  std::string digest;  // SHA-256 of its bytes, lower-case hexadecimal
  CodexConfigFacts facts;
  std::optional<CodexConfigRefusal> rules_refusal;  // codex_rules_refusal of its text
  std::optional<std::string> setup_refusal;         // check_config_before_setup's text, without a CLI
};
CodexConfigReading read_codex_config(const std::filesystem::path& config_path);

// The top-level `model_provider` of the file when it names a provider of the user's own (the clean
// keeps it) and the file parses; none otherwise. From `reading` of the file at `config_path`, kept
// under its digest and what decides what is the program's.
std::optional<std::string> users_model_provider(const CodexConfigReading& reading,
                                                const std::filesystem::path& config_path,
                                                const ManagedCodexEntries& entries);

// The sentence of a file the CLI did not answer for.
CodexConfigRefusal codex_cli_unchecked();

// The CLI's refusal reason (config_load_failure_reason) as a refusal.
CodexConfigRefusal codex_cli_refusal(const std::string& reason);

// The refusal of the file at `config_path` as it is now: the rules, then, when they pass and a
// `cli` is given, that CLI's load of it (with CODEX_HOME at the file's folder); a line that is not
// TOML is named by the CLI's place and words when it answers. None for a missing or unreadable file
// (others say what keeps it from being read); Kind::unchecked when the CLI does not answer, asked
// twice (official_app::load_config_with_cli). An answer is kept (official_app::kept_answer) under
// what decides it: the digests of config.toml and of the other files the CLI reads with it (the
// profile files `*.config.toml` and `.env` in its folder, /etc/codex's config.toml,
// managed_config.toml and requirements.toml, the catalog and instructions file it names) and the
// CLI's identity as its version is kept under (an identity that does not cover what runs: with its
// version answer, for this process only). So a read with nothing changed starts no process, a file
// written since is judged again, and no answer is never kept. Blocks.
std::optional<CodexConfigRefusal> codex_config_refusal(const std::filesystem::path& config_path,
                                                       const std::optional<std::filesystem::path>& cli);

// `refusal`, of the text `written` that a setup wrote over the user's text `users`, with the place it
// names (Codex's "config.toml:10:15: …", or the line of a text that is not TOML) as the line of
// `users` that holds the same line: the user's file, which the setup's rollback puts back, has the
// setup's own lines no more. As it is when the line is the setup's own.
CodexConfigRefusal refusal_in_users_file(CodexConfigRefusal refusal, std::string_view written, std::string_view users);

// The text of a setup that cannot keep the user's top-level `model_providers` inline table.
inline constexpr std::string_view kInlineProvidersText =
    "config.toml 顶层的 model_providers 是内联表（model_providers = { … }），助手无法在不改写这一行的情况下加入"
    "自己的模型服务，因此没有写入，文件保持不变。请把它改写成每个服务一个 [model_providers.<名称>] 表"
    "（表下逐行写 name、base_url 等），然后重新设置";

// What keeps a setup from writing the file, checked before it writes anything: the user's part of
// it (the program's entries left out, which the setup rewrites) does not parse ("现有 Codex 配置不是有效
// TOML: " and the refusal's sentence, with the line and column of the user's file), holds
// `model_providers` as an inline table (kInlineProvidersText), or breaks a rule. The `cli` only gives
// a line that is not TOML Codex's own place and words; what only it refuses is for the final
// check, on the file as written: the file now may hold what the write replaces (a `model_provider`
// naming a provider that is gone). A missing or unreadable file passes (the write says why).
core::Status check_config_before_setup(const std::filesystem::path& config_path,
                                       const std::optional<std::filesystem::path>& cli = std::nullopt);

}  // namespace tessaly::setup
