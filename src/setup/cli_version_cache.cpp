/*
 * Looks a version up in two layers, one identity-and-version pair in memory and one JSON document
 * on disk. A lookup tries memory first and then the file, and a hit in the file is copied into
 * memory. Storing fills memory before it tries the disk. Both layers hold a single entry, so
 * keeping another identity replaces the previous one.
 */
#include "setup/cli_version_cache.hpp"

#include <mutex>
#include <utility>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "transaction/atomic_write.hpp"
#include "transaction/file_ops.hpp"

namespace tessaly::setup {
namespace {

namespace fs = std::filesystem;
using core::Json;

// A path is at most a few KiB; anything much larger is not this program's file.
constexpr std::size_t kCacheFileCap = 64u << 10;

// Guards g_kept only; it is released before any file work, so a slow disk does not hold up other
// threads' memory lookups.
std::mutex g_mutex;
std::optional<std::pair<FileIdentity, std::string>> g_kept;

std::optional<fs::path> cache_file() {
  auto paths = core::resolve_paths();
  if (!paths.ok()) return std::nullopt;
  return paths->runtime / kCliVersionFileName;
}

// Seconds and nanoseconds stay separate integers, so comparing them loses no precision.
Json time_json(const timespec& t) { return Json::array({t.tv_sec, t.tv_nsec}); }

Json to_json(const FileIdentity& id, const std::string& version) {
  return Json{{"path", transaction::path_text(id.path)},
              {"device", static_cast<std::uint64_t>(id.device)},
              {"inode", static_cast<std::uint64_t>(id.inode)},
              {"size", static_cast<std::int64_t>(id.size)},
              {"mtime", time_json(id.mtime)},
              {"ctime", time_json(id.ctime)},
              {"version", version}};
}

// The version in `doc` when it was kept for exactly `id`.
std::optional<std::string> version_for(const Json& doc, const FileIdentity& id) {
  if (!doc.is_object()) return std::nullopt;
  // Rendered the way it was written, so that any difference in any field shows as a difference.
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string() || version->get_ref<const std::string&>().empty())
    return std::nullopt;
  // The document's own version goes into the rebuilt object, so only the other fields can differ.
  // A missing or extra key fails too, as does an mtime of [5,1] against [5,2].
  if (doc != to_json(id, version->get<std::string>())) return std::nullopt;
  return version->get<std::string>();
}

std::optional<std::string> read_kept(const fs::path& file, const FileIdentity& id) {
  std::string text;
  if (transaction::fsops::read_file(file, text, kCacheFileCap) != 0) return std::nullopt;
  auto doc = core::parse_json(text);
  if (!doc.ok()) return std::nullopt;
  return version_for(*doc, id);
}

}  // namespace

std::optional<std::string> kept_cli_version(const FileIdentity& identity) {
  {
    std::lock_guard lock(g_mutex);
    if (g_kept && g_kept->first == identity) return g_kept->second;
  }
  auto file = cache_file();
  if (!file) return std::nullopt;
  auto version = read_kept(*file, identity);
  if (version) {
    std::lock_guard lock(g_mutex);
    // Later lookups of this identity now return before touching the file.
    g_kept.emplace(identity, *version);
  }
  return version;
}

void keep_cli_version(const FileIdentity& identity, const std::string& version) {
  {
    std::lock_guard lock(g_mutex);
    g_kept.emplace(identity, version);
  }
  // Memory is already set here, so returning early loses only the copy for later starts.
  auto file = cache_file();
  if (!file || transaction::fsops::kind_of(file->parent_path()) != transaction::fsops::Kind::directory) return;
  (void)transaction::atomic_write(*file, core::to_compact(to_json(identity, version)) + "\n");
}

}  // namespace tessaly::setup
