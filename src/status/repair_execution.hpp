#pragma once

// Runs the one action a repair plan offered, after working the plan out again from fresh status,
// and reports the state before and after it. Meant for the gate "repair_execute".

#include <string>

#include "core/event_sink.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "status/repair.hpp"

namespace tessaly::status {

inline constexpr const char* kRepairNotAvailableText = "当前状态没有可安全执行的自动修复动作";
inline constexpr const char* kRepairPlanStaleText = "修复方案已随系统状态变化，请重新检查后再执行";
// Appended to the summary of the removal of broken settings when no record kept the user's own
// top-level lines of config.toml from before the setup: the keys that went (joined with "、" and
// " 与 ") and their count ("此项", "这两项", ...), or, when none can be named, the other text.
inline constexpr const char* kUserLinesNotFoundTemplate =
    "；未找到设置前的 {} 记录，{}已一并移除，如需原有设置请在 config.toml 中重新填写";
inline constexpr const char* kUserLinesNotFoundUnnamedText =
    "；未找到设置前的模型设置记录，助手写入的模型设置已一并移除，如需原有设置请在 config.toml 中重新填写";

// The argument `request` of run_repair.
struct RepairRunRequest {
  std::string action_id;
  std::string error_code;  // "" when missing
};
// An object with `actionId` (required) and `errorCode`, or the array of those values.
core::Result<RepairRunRequest> repair_run_request_from_json(const core::Json& value);

// Refuses, running and logging nothing, when the fresh plan offers no action or another one
// (ids compared byte for byte). Otherwise writes "[REPAIR] Starting {}\n", runs the action,
// collects again and writes "[REPAIR] Completed {} changed={}\n"; a failure after the first line
// writes no second one.
core::Result<RepairResultV1> run_repair_inner(core::EventSink& events, const RepairRunRequest& request);

}  // namespace tessaly::status
