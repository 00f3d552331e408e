#pragma once

// The older backup scheme, read but never written: a record "snapshot.<n>.json" in the runtime
// directory, and beside each managed file that existed a copy "<name>.bak.<n>".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.hpp"
#include "core/result.hpp"

namespace tessaly::transaction {

struct ConfigurationSnapshot {
  std::string version;
  std::string timestamp;  // the number n as decimal text
  bool codex_config_existed = false;
  bool state_existed = false;
  bool models_existed = false;
  bool key_existed = false;

  bool operator==(const ConfigurationSnapshot&) const = default;
};

// All six keys required ("version", "timestamp", "codexConfigExisted", "stateExisted",
// "modelsExisted", "keyExisted"), or the six values as an array in that order.
core::Result<ConfigurationSnapshot> parse_configuration_snapshot(std::string_view text);

// The number of a record name "snapshot.<digits>.json" (one optional leading "+", fits 64 bits).
std::optional<std::uint64_t> snapshot_record_number(std::string_view file_name);

struct NumberedSnapshot {
  std::uint64_t number = 0;
  std::filesystem::path record_path;
  ConfigurationSnapshot snapshot;
};

// Every valid record (as latest_configuration_snapshot counts them), oldest first: ascending by
// number, records of equal numbers in the order of the listing. Failure as below.
core::Result<std::vector<NumberedSnapshot>> configuration_snapshots(const std::filesystem::path& runtime);

// The valid record with the largest number (its timestamp must be n without sign or leading
// zeros), or none. Failure: "读取配置快照目录失败: {}" when the directory cannot be listed.
core::Result<std::optional<NumberedSnapshot>> latest_configuration_snapshot(const std::filesystem::path& runtime);

// Restores Codex's config, config.json, models.json and router-key.secret in that order; the first
// failure ends it (files before it stay restored; the caller's transaction undoes them).
core::Status restore_legacy_configuration_snapshot(const core::InstallerPaths& paths,
                                                   const ConfigurationSnapshot& snapshot);

// Whether every copy the snapshot names (of each file that existed) is a readable regular file:
// "配置快照不完整，缺少 {}" with the first that is not. Reads only.
core::Status check_configuration_snapshot(const core::InstallerPaths& paths, const ConfigurationSnapshot& snapshot);

// Restores the four files of the snapshot, each copy read before anything is written, config.toml by
// `restore_config` (none: its copy written back whole). The key file and the install state go back
// in the order the transactions keep, so that no moment pairs one service's key with another
// service's state: the key file first while the current state names its key by its digest (which
// refuses any other key until the state changes); over a state of an older version that is to
// change, a key file that is to change goes first and comes back after the state. The first
// failure ends it (the caller's transaction undoes what was written).
core::Status restore_numbered_snapshot(const core::InstallerPaths& paths, const ConfigurationSnapshot& snapshot,
                                       const std::function<core::Status()>& restore_config);

// The copy "<name>.bak.<number>" that a numbered snapshot keeps beside the file `path`.
std::filesystem::path numbered_copy_path(const std::filesystem::path& path, std::string_view number_text);

// existed: copies "<name>.bak.<number>" over the file (content and permission bits, no flush);
// router-key.secret is written owner-only instead. Not existed: deletes the file if present. A link
// at `path` is replaced or removed itself, unless `follow_link` (the user's config.toml): then it
// stays and the file it leads to is written or removed where files::link_destination allows it.
// Failures: "无法确定备份目录: {}", "备份文件名无效: {}", "配置快照不完整，缺少 {}",
// "恢复 {} 失败: {}", "清理 {} 失败: {}".
core::Status restore_snapshot_file(const std::filesystem::path& path, std::string_view number_text, bool existed,
                                   bool follow_link = false);

}  // namespace tessaly::transaction
