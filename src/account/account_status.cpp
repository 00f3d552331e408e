#include "account/account_status.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "account/token_refresh.hpp"
#include "account/usage_client.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "transaction/read_guard.hpp"

namespace tessaly::account {
namespace {

namespace fs = std::filesystem;
using core::OrderedJson;

constexpr std::size_t kThreadIndexCap = 1'048'576;

OrderedJson optional_text(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

// A name whose extension (after the last dot, the leading dot not counting) is "jsonl" in any case.
bool is_session_file_name(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return core::ascii_lower(name.substr(dot + 1)) == "jsonl";
}

std::int64_t mtime_seconds(const struct stat& st) {
  return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

}  // namespace

OrderedJson LocalDataV1::to_json() const {
  OrderedJson threads = OrderedJson::array();
  for (const auto& t : recent_threads) {
    OrderedJson j = OrderedJson::object();
    j["id"] = t.id;
    j["name"] = t.name;
    j["updatedAt"] = optional_text(t.updated_at);
    threads.push_back(std::move(j));
  }
  OrderedJson j = OrderedJson::object();
  j["sessionCount"] = session_count;
  j["archivedSessionCount"] = archived_session_count;
  j["latestSessionAt"] = optional_text(latest_session_at);
  j["recentThreads"] = std::move(threads);
  j["totalBytes"] = total_bytes;
  j["sessionsBytes"] = sessions_bytes;
  j["logsBytes"] = logs_bytes;
  j["codexHome"] = codex_home;
  return j;
}

OrderedJson CodexAccountStatusV1::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["schemaVersion"] = 1;
  j["loginState"] = login_state;
  j["authMode"] = optional_text(auth_mode);
  j["authPath"] = auth_path;
  j["lastRefresh"] = optional_text(last_refresh);
  j["profile"] = profile ? profile->to_json() : OrderedJson(nullptr);
  j["snapshot"] = snapshot ? snapshot->to_json() : OrderedJson(nullptr);
  j["snapshotPath"] = snapshot_path;
  j["localData"] = local_data.to_json();
  j["message"] = message;
  return j;
}

namespace {

// One walk's totals, and whether it counts session files.
struct Track {
  WalkStats* totals = nullptr;
  bool count_sessions = false;

  bool running() const { return totals != nullptr && totals->entries <= kWalkEntryLimit; }
  // Counts one more entry; false when the walk has ended or this entry ends it (it is not examined).
  bool admit() const { return running() && ++totals->entries <= kWalkEntryLimit; }
  void add_file(std::string_view name, const struct stat& st) const {
    totals->bytes += static_cast<std::uint64_t>(st.st_size);
    if (!count_sessions || !is_session_file_name(name)) return;
    ++totals->session_files;
    std::int64_t t = mtime_seconds(st);
    if (!totals->newest || *totals->newest < t) totals->newest = t;
  }
};

// A folder directly in the root whose tree has a walk of its own.
struct InnerWalk {
  std::string_view name;
  Track track;
  bool met = false;  // found as a folder (no link) by the root's walk, and so walked along with it
};

// Walks `root` for `top` and, in the same pass, the tree of each folder of `inner` for its own track,
// exactly as a walk started at that folder would go: depth first, the same order, its own limit. The
// folder's tree is visited in one piece inside the root's walk and goes on alone once the root's walk
// has stopped.
void walk_together(const fs::path& root, Track top, std::vector<InnerWalk>& inner) {
  struct Pending {
    std::string dir;
    const Track* inner;  // the track of the inner tree it belongs to, if any
  };
  std::vector<Pending> stack{{root.string(), nullptr}};
  bool is_root = true;
  while (!stack.empty()) {
    Pending pending = std::move(stack.back());
    stack.pop_back();
    const Track* tree = pending.inner;
    if (!top.running() && !(tree && tree->running())) continue;
    // The root may be a link (a linked Codex home); below it, links are never followed.
    int fd = ::open(pending.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_root ? 0 : O_NOFOLLOW));
    const bool at_root = is_root;
    is_root = false;
    if (fd < 0) continue;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
      ::close(fd);
      continue;
    }
    while (struct dirent* entry = ::readdir(listing)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const bool for_top = top.admit();
      const bool for_tree = tree && tree->admit();
      if (!for_top && !for_tree) break;
      struct stat st {};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        if (for_top) top.add_file(name, st);
        if (for_tree) tree->add_file(name, st);
      } else if (S_ISDIR(st.st_mode)) {
        const Track* child = tree;
        if (at_root) {
          for (auto& walk : inner) {
            if (walk.name != name) continue;
            walk.met = true;
            child = &walk.track;
          }
        }
        stack.push_back({pending.dir + "/" + std::string(name), child});
      }
    }
    ::closedir(listing);
  }
}

}  // namespace

void walk_stats(const fs::path& root, WalkStats& totals, bool count_sessions) {
  std::vector<InnerWalk> none;
  walk_together(root, Track{&totals, count_sessions}, none);
}

namespace {

// The walks of the account status: the Codex home with session counting off, and its folders
// `sessions` and `archived_sessions` with it on, in one pass over the home. A session folder that the
// home's walk does not meet as a folder (a link, or past the home's limit) is walked by itself.
struct HomeWalk {
  WalkStats sessions, archived, home;
};

HomeWalk walk_codex_home(const fs::path& codex_home) {
  HomeWalk walk;
  std::vector<InnerWalk> inner{{"sessions", Track{&walk.sessions, true}},
                               {"archived_sessions", Track{&walk.archived, true}}};
  walk_together(codex_home, Track{&walk.home, false}, inner);
  for (const auto& folder : inner)
    if (!folder.met) walk_stats(codex_home / std::string(folder.name), *folder.track.totals, true);
  return walk;
}

}  // namespace

std::vector<RecentThreadV1> read_recent_threads(const fs::path& codex_home) {
  std::vector<RecentThreadV1> threads;
  std::string bytes;
  if (files::read_file(codex_home / "session_index.jsonl", bytes,
                       files::ReadOptions{.cap = kThreadIndexCap, .keep_start = true}) != 0)
    return threads;

  std::string_view rest = bytes;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto value = core::parse_json(line);
    if (!value.ok() || !value->is_object()) continue;
    auto id = value->find("id");
    if (id == value->end() || !id->is_string()) continue;
    std::string trimmed = core::trim(id->get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    RecentThreadV1 t;
    t.id = std::move(trimmed);
    if (auto name = value->find("thread_name"); name != value->end() && name->is_string())
      t.name = core::trim(name->get_ref<const std::string&>());
    if (auto at = value->find("updated_at"); at != value->end() && at->is_string())
      t.updated_at = at->get<std::string>();
    threads.push_back(std::move(t));
  }
  std::stable_sort(threads.begin(), threads.end(), [](const RecentThreadV1& a, const RecentThreadV1& b) {
    if (!a.updated_at || !b.updated_at) return a.updated_at.has_value() && !b.updated_at.has_value();
    return *a.updated_at > *b.updated_at;
  });
  if (threads.size() > 3) threads.resize(3);
  return threads;
}

core::Result<CodexAccountStatusV1> collect_account_status(const fs::path& codex_home, const fs::path& runtime_dir,
                                                          platform::SecretBackend& backend) {
  const fs::path auth_path = codex_home / "auth.json";
  CodexAccountStatusV1 status;
  status.auth_path = transaction::path_text(auth_path);
  status.snapshot_path = transaction::path_text(runtime_dir / kSnapshotFileName);
  status.snapshot = read_snapshot(runtime_dir, backend);

  const HomeWalk walk = walk_codex_home(codex_home);
  const WalkStats& sessions = walk.sessions;
  const WalkStats& archived = walk.archived;

  LocalDataV1& local = status.local_data;
  if (DIR* listing = ::opendir(codex_home.c_str())) {
    int fd = ::dirfd(listing);
    while (struct dirent* entry = ::readdir(listing)) {
      std::string_view name = entry->d_name;
      if (!core::is_valid_utf8(name) || name.find(".sqlite") == std::string_view::npos) continue;
      struct stat st {};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        local.logs_bytes += static_cast<std::uint64_t>(st.st_size);
    }
    ::closedir(listing);
  }
  std::optional<std::int64_t> newest = sessions.newest;
  if (archived.newest && (!newest || *newest < *archived.newest)) newest = archived.newest;
  if (newest) local.latest_session_at = rfc3339_from_unix(*newest);
  local.recent_threads = read_recent_threads(codex_home);
  local.session_count = sessions.session_files;
  local.archived_session_count = archived.session_files;
  local.total_bytes = walk.home.bytes;
  local.sessions_bytes = sessions.bytes + archived.bytes;
  local.codex_home = transaction::path_text(codex_home);

  // Tokens kept from a refresh whose write-back failed: written now when possible. The status still
  // shows the file as it is when they cannot be.
  (void)retry_pending_write_back(auth_path, backend);
  TESSALY_TRY_ASSIGN(AuthState auth, read_auth_state(auth_path));
  switch (auth.kind) {
    case AuthState::Kind::ChatGpt:
      status.login_state = "chatgpt";
      status.auth_mode = auth.auth_mode;
      status.last_refresh = auth.last_refresh;
      status.profile = auth.profile;
      if (status.snapshot) {
        status.message = "上次导入于 " + status.snapshot->imported_at;
      } else if (auth.profile.email) {
        status.message = "已登录 " + *auth.profile.email + "，可导入到本地";
      } else {
        status.message = "已登录 Codex 账号，可导入到本地";
      }
      break;
    case AuthState::Kind::ApiKey:
      status.login_state = "api_key";
      status.auth_mode = auth.auth_mode;
      status.message = "当前是 API Key 登录方式，没有可导入的 Codex 账号信息";
      break;
    case AuthState::Kind::NotLoggedIn:
      status.login_state = "not_logged_in";
      status.message = "未检测到 Codex 登录。请先在终端运行 codex login，再回到此页导入";
      break;
  }
  return status;
}

core::Result<CodexAccountStatusV1> collect_codex_account_status() {
  TESSALY_TRY_ASSIGN(core::InstallerPaths paths, core::resolve_paths());
  TESSALY_TRY_ASSIGN(std::filesystem::path home, core::codex_home_dir());
  return collect_account_status(home, paths.runtime);
}

}  // namespace tessaly::account
