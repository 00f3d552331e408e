#pragma once

// The answers Codex CLI candidates gave to `--version`, kept under the identity of what runs when
// the candidate is started: in memory for this process (a failure too), and a version also in a
// file of the user's cache folder for later starts, so that a status read does not start the CLI
// (hundreds of milliseconds) each time the program starts.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "official_app/file_identity.hpp"

namespace tessaly::official_app {

inline constexpr std::string_view kCliVersionFileName = "codex-cli-version.json";
// Beside it: what Codex makes of config.toml (kept_answer).
inline constexpr std::string_view kKeptAnswersFileName = "codex-config-answers.json";

// What answers when `candidate` is started: the files that run (the candidate's file, links
// followed, first; a file that is missing has an identity of its path alone) and whether they are
// all of it. A script that starts a program it does not name in a way this program follows (a
// version manager's launcher) is not: its answer is kept for this process only.
struct CliIdentity {
  std::string candidate;
  std::vector<FileIdentity> files;
  bool covers_what_runs = false;

  bool operator==(const CliIdentity& o) const = default;
  // Whether every file that exists was settled before `moment` (FileIdentity::settled_before).
  bool settled_before(const timespec& moment) const;
};

// The identity a missing file has: its path alone.
FileIdentity missing_file(const std::filesystem::path& path);

// $XDG_CACHE_HOME/tessaly when XDG_CACHE_HOME is absolute, else ~/.cache/tessaly; none without a
// home. A status read may create it; it is no part of the program's data folder.
std::optional<std::filesystem::path> cli_cache_folder();

// How long an answer kept for an identity that does not cover what runs (a launcher that starts a
// program it does not name) holds: the program it starts may have changed or gone meanwhile.
inline constexpr std::chrono::seconds kUncoveredAnswerLife{5};

// The answer kept for exactly `identity`: a version, or none for a failure, from memory (for an
// identity that does not cover what runs, for kUncoveredAnswerLife); else a
// version from the cache file when `identity` covers what runs. With `asked_here_only`, only an
// answer this process asked for counts. Outer none when nothing is kept. A cache file that cannot
// be read, is no regular file, is too large or damaged holds nothing.
std::optional<std::optional<std::string>> kept_cli_answer(const CliIdentity& identity, bool asked_here_only = false);

// Keeps `version` (none: the candidate failed) as the answer of `identity` in memory; a version of
// an identity that covers what runs also in the cache file, replaced atomically (its folder is
// created; the temporary files of killed writes are removed). Any other answer drops what the cache
// file holds for the same candidate.
void keep_cli_answer(const CliIdentity& identity, const std::optional<std::string>& version);

// Drops what memory and the cache file hold for `candidate`.
void forget_cli_answer(const std::string& candidate);

// Answers worked out from files (what Codex makes of config.toml), each under a key that is a text
// naming all that decides it (the digests of the files read, the CLI's identity), kept in memory
// and in kKeptAnswersFileName for later starts. The file holds the newest kMaxKeptAnswers under the
// SHA-256 of their keys, each at most kMaxKeptAnswerBytes; it is replaced atomically, owner-only. A
// file that cannot be read, is no regular file, is too large or damaged holds nothing and is
// replaced by the next keep.
inline constexpr std::size_t kMaxKeptAnswers = 16;
inline constexpr std::size_t kMaxKeptAnswerBytes = 16u << 10;
std::optional<core::Json> kept_answer(const std::string& key);
// With `across_starts` false, for this process only.
void keep_answer(const std::string& key, const core::Json& answer, bool across_starts = true);

}  // namespace tessaly::official_app
