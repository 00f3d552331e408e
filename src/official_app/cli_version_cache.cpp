/*
 * Keeps two separate caches, each a mutex-guarded map in front of one JSON file in the same cache
 * folder: the version a CLI candidate reported, and JSON answers under hashed keys. A lookup tries
 * memory first, then the file, and copies a file hit into memory. A keep updates memory first and
 * then, if the answer qualifies, the file. The locks cover map access only, so slow file work does
 * not hold up a lookup that memory can answer. File trouble is not reported to callers: an
 * unusable file reads as empty and a failed write is ignored.
 */
#include "official_app/cli_version_cache.hpp"

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "files/atomic_write.hpp"
#include "files/file_ops.hpp"

namespace tessaly::official_app {
namespace {

namespace fs = std::filesystem;
using core::Json;

// A few paths are at most a few KiB; anything much larger is not this program's file.
constexpr std::size_t kCacheFileCap = 64u << 10;

std::mutex g_mutex;
struct Kept {
  CliIdentity identity;
  std::optional<std::string> version;  // none: the candidate failed
  bool from_file = false;              // read from the cache file, not asked in this process
  // Steady, so that setting the wall clock neither extends nor cuts short an answer's life.
  std::chrono::steady_clock::time_point kept_at = std::chrono::steady_clock::now();
};

// An identity that does not cover what runs cannot see a change of what the candidate starts.
bool outlived(const Kept& kept) {
  return !kept.identity.covers_what_runs && std::chrono::steady_clock::now() - kept.kept_at >= kUncoveredAnswerLife;
}
// One entry per path: an answer for a new identity of the same candidate replaces the old one.
std::map<std::string, Kept> g_kept;  // by candidate path

std::optional<fs::path> cache_file() {
  auto folder = cli_cache_folder();
  if (!folder) return std::nullopt;
  return *folder / kCliVersionFileName;
}

Json time_json(const timespec& t) { return Json::array({t.tv_sec, t.tv_nsec}); }

// version_for compares rendered documents, so each field that FileIdentity's equality looks at has
// to be written here too; one left out could change without the cache noticing.
Json file_json(const FileIdentity& id) {
  return Json{{"path", id.path},
              {"device", static_cast<std::uint64_t>(id.device)},
              {"inode", static_cast<std::uint64_t>(id.inode)},
              {"size", static_cast<std::int64_t>(id.size)},
              {"mtime", time_json(id.mtime)},
              {"ctime", time_json(id.ctime)}};
}

// covers_what_runs is not written, because both the reading and the writing side turn away
// identities without it before they get to the file's version.
Json to_json(const CliIdentity& id, const std::string& version) {
  Json files = Json::array();
  for (const auto& file : id.files) files.push_back(file_json(file));
  return Json{{"candidate", id.candidate}, {"files", std::move(files)}, {"version", version}};
}

// The cache file's document; none when there is none or it is unusable.
std::optional<Json> read_document(const fs::path& file) {
  std::string text;
  if (files::read_file(file, text, kCacheFileCap) != 0) return std::nullopt;
  auto doc = core::parse_json(text);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  return std::move(doc).value();
}

// The version in `doc` when it was kept for exactly `id`: rendered the way it was written, so that
// any difference in any field shows as a difference.
std::optional<std::string> version_for(const Json& doc, const CliIdentity& id) {
  auto version = doc.find("version");
  // The type is checked before get_ref, which needs a string. An empty version counts as nothing
  // kept.
  if (version == doc.end() || !version->is_string() || version->get_ref<const std::string&>().empty())
    return std::nullopt;
  // The rendering borrows the document's own version, so only the rest can differ: an mtime one
  // nanosecond off, a changed file list or an extra key each make this a miss.
  if (doc != to_json(id, version->get<std::string>())) return std::nullopt;
  return version->get<std::string>();
}

// Looks at the path alone, not the file identities, so an entry written for an older state of the
// candidate is still recognised and can be dropped.
bool names_candidate(const Json& doc, const std::string& candidate) {
  auto named = doc.find("candidate");
  return named != doc.end() && named->is_string() && named->get_ref<const std::string&>() == candidate;
}

// The folder, made owner-only when missing; false when it cannot be had.
bool make_folder(const fs::path& folder) {
  return files::make_dirs(folder.parent_path()) == 0 && files::make_private_dir(folder) == 0;
}

void remove_abandoned(const fs::path& file) {
  (void)files::remove_abandoned_temps(file.parent_path(),
                                      {std::string(kCliVersionFileName), std::string(kKeptAnswersFileName)});
}

// The kept answers file: at most this many answers of at most kMaxKeptAnswerBytes, with their keys.
constexpr std::size_t kAnswersFileCap = kMaxKeptAnswers * (kMaxKeptAnswerBytes + 256) + 256;

std::mutex g_answers_mutex;
// Keyed by digest like the file's entries, so one computed digest serves both lookups.
std::map<std::string, Json> g_answers;  // by the digest of the key, this process's

std::optional<fs::path> answers_file() {
  auto folder = cli_cache_folder();
  if (!folder) return std::nullopt;
  return *folder / kKeptAnswersFileName;
}

// The entries of the answers file, newest first; empty when it holds none or is unusable.
std::vector<std::pair<std::string, Json>> read_answers(const fs::path& file) {
  std::vector<std::pair<std::string, Json>> out;
  std::string text;
  if (files::read_file(file, text, kAnswersFileCap) != 0) return out;
  auto doc = core::parse_json(text);
  if (!doc.ok() || !doc->is_object()) return out;
  auto answers = doc->find("answers");
  if (answers == doc->end() || !answers->is_array()) return out;
  for (const Json& entry : *answers) {
    // One malformed entry discards the whole list, including entries already collected, rather
    // than returning part of it.
    if (!entry.is_object() || entry.size() != 2) return {};
    auto key = entry.find("key");
    auto answer = entry.find("answer");
    // A SHA-256 digest in hex is 64 characters; only the length is checked, not the characters.
    if (key == entry.end() || !key->is_string() || key->get_ref<const std::string&>().size() != 64 ||
        answer == entry.end())
      return {};
    out.emplace_back(key->get<std::string>(), *answer);
  }
  return out;
}

}  // namespace

std::optional<Json> kept_answer(const std::string& key) {
  const std::string digest = core::sha256_hex(key);
  {
    std::lock_guard lock(g_answers_mutex);
    if (auto kept = g_answers.find(digest); kept != g_answers.end()) return kept->second;
  }
  auto file = answers_file();
  if (!file) return std::nullopt;
  for (auto& [entry_key, answer] : read_answers(*file)) {
    if (entry_key != digest) continue;
    std::lock_guard lock(g_answers_mutex);
    // Copies the answer into the map before the next line moves it out; the other way round the
    // map would keep a moved-from value.
    g_answers.insert_or_assign(digest, answer);
    return std::move(answer);
  }
  return std::nullopt;
}

void keep_answer(const std::string& key, const Json& answer, bool across_starts) {
  const std::string digest = core::sha256_hex(key);
  {
    // Clearing at 64 entries (4 × 16) comes before the insert, so the new answer is in the map in
    // either case.
    std::lock_guard lock(g_answers_mutex);
    // A long-lived process meets few files; one that meets many starts over.
    if (g_answers.size() >= 4 * kMaxKeptAnswers) g_answers.clear();
    g_answers.insert_or_assign(digest, answer);
  }
  // The size is that of the compact text. An answer over the limit stays available in memory for
  // this process.
  if (!across_starts || core::to_compact(answer).size() > kMaxKeptAnswerBytes) return;
  auto file = answers_file();
  if (!file || !make_folder(file->parent_path())) return;
  remove_abandoned(*file);
  auto entries = read_answers(*file);
  // Skips the write only when the same answer is already the newest. If it sits further down, the
  // file is rewritten to move it to the front, since position decides what is dropped.
  if (!entries.empty() && entries.front().first == digest && entries.front().second == answer) return;
  Json list = Json::array();
  list.push_back(Json{{"key", digest}, {"answer", answer}});
  for (auto& [entry_key, entry] : entries) {
    // The new answer is already in the list, so at most 15 older ones follow. With 16 other
    // entries in the file, the last one falls out.
    if (list.size() >= kMaxKeptAnswers) break;
    // Leaving out the older entry with this digest keeps digests unique and frees its place for
    // another.
    if (entry_key != digest) list.push_back(Json{{"key", entry_key}, {"answer", std::move(entry)}});
  }
  files::AtomicWriteOptions options;
  options.follow_link = false;
  options.owner_only = true;
  (void)files::atomic_write(*file, core::to_compact(Json{{"answers", std::move(list)}}) + "\n", options);
}

bool CliIdentity::settled_before(const timespec& moment) const {
  // Inode 0 marks a missing file (missing_file), which has no times to judge. An empty list counts
  // as settled.
  for (const auto& file : files)
    if (file.inode != 0 && !file.settled_before(moment)) return false;
  return true;
}

// The remaining fields keep their zero defaults, so the identity stops matching as soon as a file
// with a real inode appears at the path.
FileIdentity missing_file(const fs::path& path) { return FileIdentity{path.string()}; }

std::optional<fs::path> cli_cache_folder() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') return fs::path(xdg) / "tessaly";
  auto home = core::home_dir();
  if (!home.ok() || home->empty()) return std::nullopt;
  return *home / ".cache" / "tessaly";
}

std::optional<std::optional<std::string>> kept_cli_answer(const CliIdentity& identity, bool asked_here_only) {
  {
    std::lock_guard lock(g_mutex);
    auto kept = g_kept.find(identity.candidate);
    // All of this must hold: the identity is unchanged, the entry was asked for here if the caller
    // insists on that, and it has not outlived its time. A kept failure passes too and returns a
    // set outer optional with an empty inner one.
    if (kept != g_kept.end() && kept->second.identity == identity && !(asked_here_only && kept->second.from_file) &&
        !outlived(kept->second))
      return kept->second.version;
  }
  // The file holds neither failures nor identities that do not cover what runs, so reading it
  // could not help these callers.
  if (asked_here_only || !identity.covers_what_runs) return std::nullopt;
  auto file = cache_file();
  if (!file) return std::nullopt;
  remove_abandoned(*file);
  auto doc = read_document(*file);
  if (!doc) return std::nullopt;
  auto version = version_for(*doc, identity);
  if (!version) return std::nullopt;
  std::lock_guard lock(g_mutex);
  // Marked as read from the file, so a later call with asked_here_only passes it over and the
  // caller asks the CLI again.
  g_kept.insert_or_assign(identity.candidate, Kept{identity, version, true});
  return std::optional<std::string>(version);
}

void keep_cli_answer(const CliIdentity& identity, const std::optional<std::string>& version) {
  {
    std::lock_guard lock(g_mutex);
    // Replaces the whole entry, which also restarts its age and clears the from_file mark.
    g_kept.insert_or_assign(identity.candidate, Kept{identity, version, false});
  }
  auto file = cache_file();
  if (!file) return;
  // A failure or an uncovered identity makes the stored version of this candidate stale. The file
  // has room for one candidate, so it is removed only when it names this one.
  if (!version || !identity.covers_what_runs) {
    auto doc = read_document(*file);
    if (doc && names_candidate(*doc, identity.candidate)) (void)files::remove_file(*file);
    return;
  }
  if (!make_folder(file->parent_path())) return;
  remove_abandoned(*file);
  const std::string text = core::to_compact(to_json(identity, *version)) + "\n";
  // The stored document is rendered again before comparing, so an unchanged answer costs no write
  // even if the file's whitespace differs.
  if (auto doc = read_document(*file); doc && core::to_compact(*doc) + "\n" == text) return;
  files::AtomicWriteOptions options;
  options.follow_link = false;
  (void)files::atomic_write(*file, text, options);
}

void forget_cli_answer(const std::string& candidate) {
  {
    std::lock_guard lock(g_mutex);
    g_kept.erase(candidate);
  }
  auto file = cache_file();
  if (!file) return;
  auto doc = read_document(*file);
  if (doc && names_candidate(*doc, candidate)) (void)files::remove_file(*file);
}

}  // namespace tessaly::official_app
