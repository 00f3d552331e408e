/*
 * Lists, checks and restores numbered configuration backups. A record's file name yields its
 * number, its JSON yields six values, and a record counts when its timestamp is that number in
 * plain decimal. The same timestamp text then names the copy beside each managed file. A restore
 * first reads the copies the snapshot needs into memory, then compares the key and state files on
 * disk with them to choose the order of writes. The writes go one by one through
 * restore_snapshot_file, which removes a file, writes the key or copies, as the case needs.
 */
#include "transaction/numbered_snapshots.hpp"

#include <cerrno>

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/text.hpp"
#include "transaction/config_transaction.hpp"
#include "transaction/managed_files.hpp"
#include "transaction/managed_write.hpp"
#include "transaction/read_guard.hpp"

namespace tessaly::transaction {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordPrefix = "snapshot.";
constexpr std::string_view kRecordSuffix = ".json";

// The position here is the index used throughout the parsing: 0 and 1 are strings, 2 to 5
// booleans. A record in array form is read by these positions too, so reordering the table changes
// what such a record means.
const char* const kSnapshotKeys[] = {"version",      "timestamp",     "codexConfigExisted",
                                     "stateExisted", "modelsExisted", "keyExisted"};

// Takes six non-null pointers in the order of kSnapshotKeys. Types are checked before a value is
// converted, and a mismatch is reported under its key's name even when the record was an array.
core::Result<ConfigurationSnapshot> snapshot_from_values(const core::Json* values[6]) {
  ConfigurationSnapshot out;
  for (int i = 0; i < 2; ++i) {
    if (!values[i]->is_string()) return core::invalid_type(*values[i], "a string", kSnapshotKeys[i]);
  }
  for (int i = 2; i < 6; ++i) {
    if (!values[i]->is_boolean()) return core::invalid_type(*values[i], "a boolean", kSnapshotKeys[i]);
  }
  out.version = values[0]->get<std::string>();
  out.timestamp = values[1]->get<std::string>();
  out.codex_config_existed = values[2]->get<bool>();
  out.state_existed = values[3]->get<bool>();
  out.models_existed = values[4]->get<bool>();
  out.key_existed = values[5]->get<bool>();
  return out;
}

}  // namespace

// Reduces both record shapes to six pointers into `value`, which must stay alive until
// snapshot_from_values has copied them out. Unknown keys of an object are ignored, while an array
// of any other length is refused.
core::Result<ConfigurationSnapshot> parse_configuration_snapshot(std::string_view text) {
  TESSALY_TRY_ASSIGN(core::Json value, core::parse_json(text));
  const core::Json* values[6];
  if (value.is_object()) {
    for (int i = 0; i < 6; ++i) {
      auto it = value.find(kSnapshotKeys[i]);
      if (it == value.end()) return core::missing_field(kSnapshotKeys[i]);
      values[i] = &*it;
    }
  } else if (value.is_array()) {
    if (value.size() != 6) return core::err(fmt::format("invalid length {}, expected 6 values", value.size()));
    for (int i = 0; i < 6; ++i) values[i] = &value[static_cast<std::size_t>(i)];
  } else {
    return core::err(fmt::format("invalid type: {}, expected a ConfigurationSnapshot", value.type_name()));
  }
  return snapshot_from_values(values);
}

std::optional<std::uint64_t> snapshot_record_number(std::string_view name) {
  // At least 9 + 1 + 5 = 15 characters. "snapshot.json" has 13 and matches both prefix and suffix
  // through a shared dot; without this test the length computed below would wrap around.
  if (name.size() < kRecordPrefix.size() + 1 + kRecordSuffix.size()) return std::nullopt;
  if (!name.starts_with(kRecordPrefix) || !name.ends_with(kRecordSuffix)) return std::nullopt;
  std::string_view digits =
      name.substr(kRecordPrefix.size(), name.size() - kRecordPrefix.size() - kRecordSuffix.size());
  // "snapshot.+7.json" and "snapshot.007.json" both give 7, so several names in one directory can
  // share a number.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently. With n =
    // 1844674407370955161, a next digit 5 gives exactly UINT64_MAX and passes; a 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

core::Result<std::vector<NumberedSnapshot>> configuration_snapshots(const fs::path& runtime) {
  std::vector<NumberedSnapshot> candidates;
  // No directory at this path means no snapshots, not a failure.
  if (files::kind_of(runtime) != files::Kind::directory) return candidates;
  std::vector<std::string> names;
  if (int e = files::list_dir(runtime, names)) {
    return core::err(fmt::format("读取配置快照目录失败: {}", files::os_error_text(e)));
  }

  // An entry that fails a test is skipped without an error, so one damaged record does not hide
  // the others.
  for (const auto& name : names) {
    if (!core::is_valid_utf8(name)) continue;
    auto n = snapshot_record_number(name);
    if (!n) continue;
    fs::path path = runtime / name;
    std::string text;
    if (files::kind_of(path) != files::Kind::regular || files::read_file(path, text) != 0) continue;
    if (!core::is_valid_utf8(text)) continue;
    auto snapshot = parse_configuration_snapshot(text);
    // A record numbered 7 must say "7", not "007" or "+7": the copies are looked up by this text,
    // so it has to be the plain number.
    if (!snapshot || snapshot->timestamp != std::to_string(*n)) continue;
    candidates.push_back({*n, std::move(path), std::move(snapshot).value()});
  }
  // Stable, so among records of equal number the one listed last ends up at the back, where
  // latest_configuration_snapshot takes it.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const NumberedSnapshot& a, const NumberedSnapshot& b) { return a.number < b.number; });
  return candidates;
}

core::Result<std::optional<NumberedSnapshot>> latest_configuration_snapshot(const fs::path& runtime) {
  TESSALY_TRY_ASSIGN(std::vector<NumberedSnapshot> candidates, configuration_snapshots(runtime));
  if (candidates.empty()) return std::optional<NumberedSnapshot>();
  return std::optional<NumberedSnapshot>(std::move(candidates.back()));
}

// For example "config.toml" with "12" gives "config.toml.bak.12" in the same directory.
fs::path numbered_copy_path(const fs::path& path, std::string_view number_text) {
  return path.parent_path() / fmt::format("{}.bak.{}", path.filename().native(), number_text);
}

core::Status restore_snapshot_file(const fs::path& path, std::string_view number_text, bool existed, bool follow_link) {
  if (!existed) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link still counts as an entry to
    // remove. With `follow_link` it is the file behind that matters, and when that is missing
    // there is nothing to do.
    if (!fs::exists(fs::symlink_status(path, ec)) || (follow_link && files::kind_of(path) == files::Kind::missing)) {
      return {};
    }
    // A link at the user's file stays and the file behind it goes; one at the program's goes itself.
    if (int e = fsops::remove_file(path, follow_link)) {
      return core::err(fmt::format("清理 {} 失败: {}", path_text(path), files::os_error_text(e)));
    }
    return {};
  }
  // A bare file name has no parent, and "/" has no relative part; neither names a directory to
  // look for the copy in.
  const fs::path parent = path.parent_path();
  if (parent.empty() || !path.has_relative_path())
    return core::err(fmt::format("无法确定备份目录: {}", path_text(path)));
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == ".." || !core::is_valid_utf8(name.native())) {
    return core::err(fmt::format("备份文件名无效: {}", path_text(path)));
  }
  const fs::path backup = numbered_copy_path(path, number_text);
  if (files::kind_of(backup) != files::Kind::regular) {
    return core::err(fmt::format("配置快照不完整，缺少 {}", path_text(backup)));
  }
  if (name == kRouterSecretFile) {
    // The key is never given a moment readable by others, whatever the backup's bits.
    std::string bytes;
    if (int e = files::read_file(backup, bytes)) {
      return core::err(fmt::format("恢复 {} 失败: {}", path_text(path), files::os_error_text(e)));
    }
    // managed_write records the digest in a running transaction itself, so this branch returns
    // without the separate recording below.
    auto written = managed_write(path, bytes, {.owner_only = true, .follow_link = follow_link});
    if (!written) return core::err(fmt::format("恢复 {} 失败: {}", path_text(path), written.error()));
    return {};
  }
  // A transaction that this process runs records what the copy leaves before it happens.
  if (std::string bytes; files::read_file(backup, bytes) == 0) {
    // Must come before the copy: if the recording fails, the target has not been touched yet.
    if (auto noted = record_managed_write(path, bytes); !noted) {
      return core::err(fmt::format("恢复 {} 失败: {}", path_text(path), noted.error()));
    }
  }
  if (int e = files::copy_file(backup, path, follow_link)) {
    return core::err(fmt::format("恢复 {} 失败: {}", path_text(path), files::os_error_text(e)));
  }
  return {};
}

// The null function selects the plain copy for the config, so the ordering of key and state
// applies here as well.
core::Status restore_legacy_configuration_snapshot(const core::InstallerPaths& paths,
                                                   const ConfigurationSnapshot& snapshot) {
  return restore_numbered_snapshot(paths, snapshot, nullptr);
}

namespace {

struct NumberedFile {
  fs::path path;
  bool existed = false;
};

// The four files of a snapshot, in the order of the record.
std::vector<NumberedFile> numbered_files(const core::InstallerPaths& paths, const ConfigurationSnapshot& snapshot) {
  // restore_numbered_snapshot picks these by index (0 config, 1 state, 2 models, 3 key), so the
  // order must not change alone.
  return {{paths.codex_config, snapshot.codex_config_existed},
          {paths.runtime / kRuntimeStateFile, snapshot.state_existed},
          {paths.runtime / kModelCatalogFile, snapshot.models_existed},
          {paths.runtime / kRouterSecretFile, snapshot.key_existed}};
}

// What `file` is to hold after the restore (none: no file); "配置快照不完整，缺少 {}".
core::Result<std::optional<std::string>> copy_of(const NumberedFile& file, const ConfigurationSnapshot& snapshot) {
  // None means the file is to be absent; an empty copy gives an empty string instead, and holds()
  // keeps the two apart.
  if (!file.existed) return std::optional<std::string>();
  const fs::path copy = numbered_copy_path(file.path, snapshot.timestamp);
  std::string bytes;
  if (files::kind_of(copy) != files::Kind::regular || files::read_file(copy, bytes) != 0) {
    return core::err(fmt::format("配置快照不完整，缺少 {}", path_text(copy)));
  }
  return std::optional<std::string>(std::move(bytes));
}

// Whether `path` holds `wanted` already (none: no file there).
bool holds(const fs::path& path, const std::optional<std::string>& wanted) {
  // A read error other than ENOENT counts as not holding, so an unreadable file is treated as one
  // that changes.
  std::string bytes;
  const int e = files::read_file(path, bytes);
  if (!wanted) return e == ENOENT;
  return e == 0 && bytes == *wanted;
}

}  // namespace

core::Status check_configuration_snapshot(const core::InstallerPaths& paths, const ConfigurationSnapshot& snapshot) {
  for (const NumberedFile& file : numbered_files(paths, snapshot)) TESSALY_TRY(copy_of(file, snapshot));
  return {};
}

core::Status restore_numbered_snapshot(const core::InstallerPaths& paths, const ConfigurationSnapshot& snapshot,
                                       const std::function<core::Status()>& restore_config) {
  // `wanted` runs parallel to `all`. It serves to prove the copies readable and to compare with
  // the disk; restore_snapshot_file reads each copy again when it writes.
  const std::vector<NumberedFile> all = numbered_files(paths, snapshot);
  // Every copy is read before any file is touched: a snapshot that lacks one changes nothing.
  std::vector<std::optional<std::string>> wanted;
  for (const NumberedFile& file : all) {
    TESSALY_TRY_ASSIGN(std::optional<std::string> bytes, copy_of(file, snapshot));
    wanted.push_back(std::move(bytes));
  }
  const NumberedFile& config = all[0];
  const NumberedFile& state = all[1];
  const NumberedFile& models = all[2];
  const NumberedFile& key = all[3];
  // The address tells the config apart, and only there is a link followed. Pass the references
  // above: a copied NumberedFile would compare unequal and have the link itself replaced.
  auto restore = [&](const NumberedFile& file) {
    return restore_snapshot_file(file.path, snapshot.timestamp, file.existed, &file == &config);
  };
  // Both answers are taken before the first write, since the steps below alter the very files they
  // look at.
  const bool key_changes = !holds(key.path, wanted[3]);
  const bool older_state_changes = names_key_by_no_digest(state.path) && !holds(state.path, wanted[1]);
  // With a new key and an older state that changes, the order is key removed, config, state,
  // models, key. With a new key otherwise, the key is restored first. An unchanged key is left
  // untouched.
  if (key_changes && older_state_changes) {
    if (int e = fsops::remove_file(key.path); e != 0 && e != ENOENT) {
      return core::err(fmt::format("清理 {} 失败: {}", path_text(key.path), files::os_error_text(e)));
    }
  } else if (key_changes) {
    TESSALY_TRY(restore(key));
  }
  TESSALY_TRY(restore_config ? restore_config() : restore(config));
  TESSALY_TRY(restore(state));
  TESSALY_TRY(restore(models));
  // A failure since the removal leaves no key file at all. When the snapshot had no key, this call
  // finds nothing to delete and succeeds.
  if (key_changes && older_state_changes) TESSALY_TRY(restore(key));
  return {};
}

}  // namespace tessaly::transaction
