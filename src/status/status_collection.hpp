#pragma once

// Gathers the facts of the overview status and derives its record.

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/status_records.hpp"
#include "status/system_status.hpp"

namespace tessaly::status {

// The operating system and the processor architecture of this build, as the record names them.
inline constexpr const char* kPlatformName = "Linux";
const char* build_architecture();

inline constexpr const char* kNoServiceDetail = "尚未设置模型服务";

// Settles an interrupted configuration transaction first (one this process holds open is left
// alone and shows as in progress, not as a failure), then reads the transaction records, the
// official app, the install state, Codex's config, the saved key, the live model list (at most
// one request) and the backups. Fails only when the paths cannot be resolved, the time cannot be
// formatted, or a backup search fails; every other problem becomes a value of the record.
// Blocks; meant for the blocking pool.
core::Result<SystemStatusInput> collect_status_input();
core::Result<core::SystemStatusV1> collect_system_status();

// A failure text as router.detail shows it: the marker step, then "Transport(Transport" as
// "连接错误(".
std::string router_failure_detail(std::string_view text);

}  // namespace tessaly::status
