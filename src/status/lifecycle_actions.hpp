#pragma once

// The four lifecycle actions: restore Codex's config to what it was before the program managed it
// (one configuration transaction), delete the program's data root, and show the official app or
// the program's own bundle in the file manager. No action removes an application.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/result.hpp"
#include "status/lifecycle.hpp"

namespace tessaly::status {

inline constexpr const char* kLifecycleRestoreOperation = "lifecycle_restore_config";
inline constexpr const char* kStillManagedConfigText = "助手管理的 Codex 配置仍然存在";
inline constexpr const char* kNoHandoffPlatformText = "当前平台不需要助手卸载退出交接";

// The three flags of a LifecycleStatusV1 that an action can move.
struct LifecycleSnapshotV1 {
  bool managed_config_present = false;
  bool tessaly_data_present = false;
  bool official_app_installed = false;

  static LifecycleSnapshotV1 of(const LifecycleStatusV1& status);
  // Keys: managedConfigPresent, assistantDataPresent, officialAppInstalled.
  core::OrderedJson to_json() const;
};

// What one action did.
struct LifecycleOutcome {
  std::string status;  // "completed", "not_needed" or "handoff_started"
  bool changed = false;
  std::string summary;
};

struct LifecycleActionResultV1 {
  std::uint8_t schema_version = 1;
  std::string action_id;
  LifecycleOutcome outcome;
  bool app_exit_requested = false;
  LifecycleSnapshotV1 before;
  LifecycleSnapshotV1 after;

  // Keys: schemaVersion, actionId, status, changed, appExitRequested, summary, before, after.
  core::OrderedJson to_json() const;
};

// Removes the managed content of Codex's config inside a transaction "lifecycle_restore_config"
// over the four managed files, after recovering an interrupted one. Without managed content no
// transaction is opened. A failed clean or check is rolled back.
core::Result<LifecycleOutcome> restore_pre_tessaly_config_at(const core::InstallerPaths& paths);

// Deletes the data root with everything below it, refusing while Codex's config is managed.
// Symbolic links inside it are removed as links; what they point at stays.
core::Result<LifecycleOutcome> delete_tessaly_data_at(const core::InstallerPaths& paths);

// Shows `bundle` (the program's own) in the file manager; "当前安装环境没有可定位的助手应用包" without one.
core::Result<LifecycleOutcome> reveal_tessaly_bundle(const std::optional<std::filesystem::path>& bundle);

// Collects the status, validates the request against it, runs the action, collects again.
core::Result<LifecycleActionResultV1> run_lifecycle_action_inner(const LifecycleActionRequest& request);
// The same on given paths, with `find_bundle` in place of the lookup beside the executable.
core::Result<LifecycleActionResultV1> run_lifecycle_action_at(
    const core::InstallerPaths& paths, const std::function<std::optional<std::filesystem::path>()>& find_bundle,
    const LifecycleActionRequest& request);

}  // namespace tessaly::status
