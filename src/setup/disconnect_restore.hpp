#pragma once

// Undoing the program's work on Codex's configuration, each as one configuration transaction over
// the four managed files after recovering an interrupted one:
//   disconnect: removes the managed provider from config.toml (the other three files stay);
//   restore:    puts the four files back as the newest committed transaction found them when it
//               began (config.toml by the undo edit: the program's entries of then in place of the
//               current ones, everything else as it is now), or as the newest older numbered
//               snapshot describes them. The restore's own transaction is committed too, so a
//               second restore goes back again.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/result.hpp"
#include "setup/codex_config_filter.hpp"

namespace tessaly::setup {

struct DisconnectResult {
  bool changed = false;
  std::string message;
  // The user's own provider that Codex uses again after the disconnect.
  std::optional<std::string> provider = std::nullopt;

  // Keys: changed, message, then provider only when it is set.
  core::OrderedJson to_json() const;
};

struct RestoreResult {
  std::string restored_from;  // the manifest or numbered record that was restored, as text
  std::string message;
  std::string cli_message;  // the message without a desktop app, sent in its place then

  // Keys: restoredFrom, message.
  core::OrderedJson to_json() const;
};

inline constexpr const char* kAlreadyOfficialText = "当前已是官方设置，无需断开";
inline constexpr const char* kDisconnectedText = "已从 Codex 设置中移除模型服务，恢复官方默认；重新打开 Codex 后生效";
inline constexpr const char* kRestoredText = "已恢复最近一次的完整设置；重新打开 Codex 后生效";
// The same two without a desktop app: the Codex CLI reads the settings when it next runs.
inline constexpr const char* kDisconnectedCliText =
    "已从 Codex 设置中移除模型服务，恢复官方默认；Codex CLI 在下次运行时生效";
inline constexpr const char* kRestoredCliText = "已恢复最近一次的完整设置；Codex CLI 在下次运行时生效";
// A restore that passed over damaged newer backups names the one it took ({}: "<time> 保存的", or
// "旧版备份 <n> 中的").
inline constexpr const char* kRestoredOlderTemplate = "最近的设置备份已损坏，已恢复 {}完整设置；重新打开 Codex 后生效";
inline constexpr const char* kRestoredOlderCliTemplate =
    "最近的设置备份已损坏，已恢复 {}完整设置；Codex CLI 在下次运行时生效";
// No intact backup of the scheme a restore goes back to; nothing was written. {}: each damaged one.
inline constexpr const char* kBackupDamagedTemplate = "设置备份已损坏，没有可用的完好备份，当前设置没有改动: {}";
// What a disconnect that changed the file says: the official default, or the user's own provider
// that Codex uses again; `with_app` tells the desktop app's wording from the CLI's.
std::string disconnected_text(const std::optional<std::string>& own_provider, bool with_app);
inline constexpr const char* kStillManagedText = "移除后仍检测到助手配置";
inline constexpr const char* kNoSnapshotText = "没有可恢复的完整配置快照";
// A restore whose config.toml another program kept changing back after it was committed.
inline constexpr const char* kRestoreIncompleteText = "恢复后 Codex 设置又被其他程序改回，恢复未完成";

// A clean of config.toml that another program kept taking back after the clean's commit (it renamed a
// text it read before the clean over it again and again): the change is undone.
inline constexpr const char* kPutBackText = "移除后其他程序又写回了助手管理的 Codex 配置";
inline constexpr const char* kDisconnectUndoneTemplate = "断开模型服务失败，已撤销本次操作: {}";
// How often a clean runs again after its commit, on the text another program put back.
inline constexpr int kCleanRedoRuns = 2;

// Run by the commit of a clean (the disconnect's, the lifecycle restore's): while config.toml holds
// the program's entries again, `clean` runs again on that text, kCleanRedoRuns times at most (then
// kPutBackText); once it holds none, the user's lines the install state in `runtime` kept are
// forgotten, as they are back in the file. Failure: those texts, or the clean's or the state's.
core::Status clean_held(const std::filesystem::path& config_path, const std::filesystem::path& runtime,
                        const ManagedCodexEntries& entries, const std::function<core::Status()>& clean);

// The bodies of disconnect_router and restore_codex_config, on the shared paths.
core::Result<DisconnectResult> disconnect_router_inner();
core::Result<RestoreResult> restore_codex_config_inner();

// The same on given paths.
core::Result<DisconnectResult> disconnect_router_at(const core::InstallerPaths& paths);
core::Result<RestoreResult> restore_codex_config_at(const core::InstallerPaths& paths);

}  // namespace tessaly::setup
