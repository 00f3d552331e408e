#pragma once

// What the lifecycle panel may offer, and the check of a lifecycle request against it. Collecting
// only reads: it opens no transaction and recovers none.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/result.hpp"

namespace tessaly::status {

inline constexpr const char* kUninstallTessaly = "uninstall_assistant";
inline constexpr const char* kRestorePreTessalyConfig = "restore_pre_assistant_config";
inline constexpr const char* kDeleteTessalyData = "delete_assistant_data";
inline constexpr const char* kOpenOfficialAppManagement = "open_official_app_management";

inline constexpr const char* kLifecycleIdInvalidText = "生命周期动作 ID 无效";
inline constexpr const char* kLifecycleConfirmText = "该生命周期操作需要重新确认";
inline constexpr const char* kDataInUseText = "助手管理的 Codex 配置仍在使用本地数据，请先恢复原配置";
inline constexpr const char* kNoUninstallEntryText = "当前安装环境没有可信的助手卸载入口";

struct LifecycleStatusV1 {
  std::uint8_t schema_version = 1;
  std::string tessaly_uninstall_mode = "unavailable";  // "finder" when the bundle was found
  bool tessaly_uninstall_available = false;
  bool managed_config_present = false;
  bool tessaly_data_present = false;
  bool official_app_installed = false;
  bool official_app_trusted = false;
  bool data_removal_blocked = false;  // always managed_config_present
  bool default_preserves_config = true;
  bool default_preserves_data = true;
  bool default_preserves_official_app = true;

  // Keys in the order of the fields, camelCase.
  core::OrderedJson to_json() const;
};

// The argument `request` of run_lifecycle_action.
struct LifecycleActionRequest {
  std::string action_id;
  std::string confirmation;  // "" when absent or null
};

// An object with `actionId` (required) and `confirmation`, or the array of those values; other
// keys are ignored. The error is the reason of the shell's rejection.
core::Result<LifecycleActionRequest> lifecycle_action_request_from_json(const core::Json& value);

// The shared paths, the official app, the program's own bundle, Codex's config and the data root.
// Fails with "无法确定当前用户目录" or "读取 Codex 配置失败: {}".
core::Result<LifecycleStatusV1> collect_lifecycle_status();
// The same for given paths and bundle (none: no bundle was found).
core::Result<LifecycleStatusV1> collect_lifecycle_status_at(const core::InstallerPaths& paths,
                                                            const std::optional<std::filesystem::path>& bundle);

// The canonical action id of `request` (its id trimmed), or the refusal text. In order: the id's
// form, its confirmation token (exact), then the action's guard in `status`.
core::Result<std::string> validate_action(const LifecycleActionRequest& request, const LifecycleStatusV1& status);

}  // namespace tessaly::status
