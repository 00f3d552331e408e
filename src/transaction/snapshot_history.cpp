/*
 * Deletes old snapshots of both backup schemes, so that a long run of commits does not fill the
 * disk. Both prune functions work alike: list, return early when nothing exceeds the bound, order
 * or take the order as listed, delete from the old end, then sync the folder. In each snapshot,
 * the file that names the backups goes before the backups themselves, so a removal cut short
 * leaves no record pointing at missing copies. Neither reports a failure; a later commit tries
 * again.
 */
#include "transaction/snapshot_history.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "transaction/numbered_snapshots.hpp"
#include "transaction/read_guard.hpp"

namespace tessaly::transaction {

namespace fs = std::filesystem;

namespace {

// The form begin gives a transaction id, and so a snapshot folder's name.
bool transaction_id_form(std::string_view name) {
  // all_of is true for an empty name, so that case is refused on its own.
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// lstat does not follow links, so a link to a directory counts as no directory: a linked snapshot
// folder is skipped, and a link inside a snapshot folder is itself removed, not what it leads to.
bool is_real_directory(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The files and links in `dir`, its manifest first, then `dir` itself; a folder inside it is left,
// and so is `dir`. A removal cut short leaves no manifest that names backups no longer there.
void remove_snapshot_folder(const fs::path& dir) {
  std::vector<std::string> names;
  if (files::list_dir(dir, names) != 0) return;
  // ENOENT goes on, so a folder whose manifest went in an earlier, interrupted removal is still
  // emptied. Any other failure stops here with all backups in place.
  if (int e = fsops::remove_file(dir / kManifestName); e != 0 && e != ENOENT) return;
  for (const auto& name : names) {
    if (name == kManifestName || is_real_directory(dir / name)) continue;
    (void)fsops::remove_file(dir / name);
  }
  (void)::rmdir(dir.c_str());
}

struct Folder {
  std::string name;
  std::optional<TransactionManifest> manifest;
};

// Folders without a manifest sort first, so they are removed first. Two of them compare equal, and
// the stable sort leaves them as listed.
bool folder_before(const Folder& a, const Folder& b) {
  if (!a.manifest || !b.manifest) return !a.manifest && b.manifest;
  return created_before(*a.manifest, *b.manifest);
}

}  // namespace

bool created_before(const TransactionManifest& a, const TransactionManifest& b) {
  // Length decides before bytes, so "999" comes before "1000", which a plain text comparison would
  // reverse.
  if (a.created_order.size() != b.created_order.size()) return a.created_order.size() < b.created_order.size();
  if (a.created_order != b.created_order) return a.created_order < b.created_order;
  return a.created_at < b.created_at;
}

void prune_transaction_snapshots(const fs::path& root, std::string_view committed_id) {
  const fs::path folder = snapshots_dir(root);
  std::vector<std::string> names;
  // The 2 stands for the committed folder and the oldest committed one: with 20 others, up to 22
  // entries leave nothing to remove.
  if (files::list_dir(folder, names) != 0) return;
  // Nothing to remove: no manifest needs reading.
  if (names.size() <= kKeptOtherSnapshots + 2) return;

  std::vector<Folder> others;
  const Folder* oldest_committed = nullptr;
  for (auto& name : names) {
    if (name == committed_id || !transaction_id_form(name) || !is_real_directory(folder / name)) continue;
    Folder f{std::move(name), std::nullopt};
    if (auto manifest = read_json<TransactionManifest>(folder / f.name / kManifestName))
      f.manifest = std::move(*manifest);
    others.push_back(std::move(f));
  }
  // The pointer refers into `others`, so this runs only once the vector has stopped growing.
  for (const auto& f : others) {
    if (!f.manifest || f.manifest->status != TransactionStatus::committed) continue;
    if (oldest_committed == nullptr || created_before(*f.manifest, *oldest_committed->manifest)) oldest_committed = &f;
  }
  // The name is copied because the sort below moves the elements under the pointer. With no
  // committed folder it is empty, which equals no listed name.
  const std::string kept_oldest = oldest_committed ? oldest_committed->name : std::string();
  std::stable_sort(others.begin(), others.end(), folder_before);
  // With 25 others, keep_from is 5: indexes 0 to 4 go, except the oldest committed one.
  std::size_t keep_from = others.size() > kKeptOtherSnapshots ? others.size() - kKeptOtherSnapshots : 0;
  for (std::size_t i = 0; i < keep_from; ++i) {
    if (others[i].name == kept_oldest) continue;
    remove_snapshot_folder(folder / others[i].name);
  }
  (void)files::sync_dir(folder);
}

void prune_numbered_snapshots(const fs::path& root, const std::vector<ManagedFile>& files) {
  auto listed = configuration_snapshots(root);
  // This also keeps the unsigned subtraction below from wrapping: 25 records give keep_from 4, and
  // the last 21 stay.
  if (!listed || listed->size() <= kKeptOtherSnapshots + 1) return;
  const std::vector<NumberedSnapshot>& records = *listed;
  const std::size_t keep_from = records.size() - kKeptOtherSnapshots - 1;
  std::set<std::string> kept_numbers;
  for (std::size_t i = keep_from; i < records.size(); ++i) kept_numbers.insert(records[i].snapshot.timestamp);

  auto path_of = [&](const char* id) -> std::optional<fs::path> {
    for (const auto& f : files) {
      if (f.id == id) return f.path;
    }
    return std::nullopt;
  };
  for (std::size_t i = 0; i < keep_from; ++i) {
    const ConfigurationSnapshot& s = records[i].snapshot;
    // The record first: a removal cut short leaves copies that nothing names, never a record that
    // names missing copies.
    if (fsops::remove_file(records[i].record_path) != 0) continue;
    // Records can share a number, and so the same copies; these stay while a kept record still
    // names them.
    if (kept_numbers.count(s.timestamp) > 0) continue;
    const std::pair<const char*, bool> copies[] = {{kCodexConfigId, s.codex_config_existed},
                                                   {kRuntimeStateId, s.state_existed},
                                                   {kModelCatalogId, s.models_existed},
                                                   {kRouterSecretId, s.key_existed}};
    for (const auto& [id, existed] : copies) {
      const auto file = path_of(id);
      // A copy is removed only when the record says one was made and `files` tells where its
      // original lies.
      if (!existed || !file) continue;
      const fs::path copy = numbered_copy_path(*file, s.timestamp);
      if (!is_real_directory(copy)) (void)fsops::remove_file(copy);
    }
  }
  (void)files::sync_dir(root);
}

}  // namespace tessaly::transaction
