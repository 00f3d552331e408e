#pragma once

// The one safe repair proposed for the current state, optionally guided by the error code the
// user last saw, and the records the help view receives. Planning is a pure table; running the
// action is repair_execution.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/status_records.hpp"

namespace tessaly::status {

inline constexpr const char* kRevalidateRouter = "revalidate_router";
inline constexpr const char* kRestoreConfiguration = "restore_configuration";
inline constexpr const char* kClearAppearanceSession = "clear_appearance_session";
inline constexpr const char* kRecheckOfficialApp = "recheck_official_app";
inline constexpr const char* kRemoveStaleConfig = "remove_stale_config";

struct RepairActionV1 {
  std::string id;
  std::string label;
  std::string description;
  bool requires_confirmation = false;

  // Keys: id, label, description, requiresConfirmation.
  core::OrderedJson to_json() const;
};

struct RepairPlanV1 {
  std::uint8_t schema_version = 1;
  std::string state;  // "action_available", "not_needed" or "manual_required"
  std::string title;
  std::string detail;
  std::optional<std::string> error_code;  // the accepted code
  std::optional<RepairActionV1> action;
  // The status read the plan was made from, for the page to show beside it.
  std::optional<core::SystemStatusV1> read_from;

  // Keys: schemaVersion, state, title, detail, errorCode, action (nulls written), and status (the
  // read's record) when `read_from` is set.
  core::OrderedJson to_json() const;
};

// The state around a repair; equal when all five texts are.
struct RepairSnapshotV1 {
  std::string overall;
  std::string app_state;
  std::string router_state;
  std::string config_state;
  std::string appearance_state;  // the selected theme

  bool operator==(const RepairSnapshotV1&) const = default;
  // Keys: overall, appState, routerState, configState, appearanceState.
  core::OrderedJson to_json() const;
};

struct RepairResultV1 {
  std::uint8_t schema_version = 1;
  std::string action_id;
  bool success = true;
  bool changed = false;
  std::string summary;
  RepairSnapshotV1 before;
  RepairSnapshotV1 after;

  // Keys: schemaVersion, actionId, success, changed, summary, before, after.
  core::OrderedJson to_json() const;
};

// The argument `request` of get_repair_plan.
struct RepairPlanRequest {
  std::string error_code;  // "" when missing
};
// An object whose `errorCode` is a text or missing (other keys ignored), or the array of that value.
core::Result<RepairPlanRequest> repair_plan_request_from_json(const core::Json& value);

RepairActionV1 action(std::string id, std::string label, std::string description, bool requires_confirmation);

// The code trimmed of Unicode white space when it is 1 to 64 characters of "A"-"Z", "0"-"9" and
// "_"; none otherwise (lower case is refused, not converted).
std::optional<std::string> accepted_error_code(std::string_view code);

// The first matching rule of the plan table over the status, the code and the selected theme.
RepairPlanV1 plan_repair(const core::SystemStatusV1& status, std::string_view error_code,
                         std::string_view selected_theme);

RepairSnapshotV1 snapshot(const core::SystemStatusV1& status, std::string_view selected_theme);

// A fresh system status (which recovers an interrupted transaction first) and appearance status,
// planned with the request's code.
core::Result<RepairPlanV1> get_repair_plan_inner(const RepairPlanRequest& request);

}  // namespace tessaly::status
