#pragma once

// The stages of the setup run, their statuses, and the "installer-stage" record the page receives for each.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tessaly::core {

enum class SetupStageV1 {
  Preflight,
  InstallOfficialApp,
  ValidateRouter,
  ValidateRouterResponse,
  ConfigureCodex,
  Verify,
  Rollback,
};

enum class StageStatusV1 { Waiting, Running, Complete, Skipped, Failed, Restored };

// "preflight", "install_chatgpt", ..., "rollback".
std::string_view to_string(SetupStageV1 stage);
// "waiting", "running", "complete", "skipped", "failed", "restored".
std::string_view to_string(StageStatusV1 status);
// "Waiting", "Running", ... as used in the text of an illegal change.
std::string_view debug_name(StageStatusV1 status);

// Whether a stage may move from `from` to `to`: a status to itself; waiting to running, skipped
// or failed; running to complete, skipped, failed or restored; failed to restored.
bool is_legal_transition(StageStatusV1 from, StageStatusV1 to);

// One "installer-stage" record.
struct StageEventV1 {
  std::uint8_t schema_version = 1;
  std::string operation_id;
  SetupStageV1 stage = SetupStageV1::Preflight;
  std::string label;
  StageStatusV1 status = StageStatusV1::Running;
  std::string message;
  std::size_t current = 0;
  std::size_t total = 0;
  bool cancellable = false;
  bool recoverable = false;
  // Stage data. Build untyped objects as Json (sorted keys) and pass them through
  // ordered_details(); typed records inside (an error envelope) keep their own order.
  OrderedJson details = OrderedJson::object();

  // A record with status running and recoverable false.
  static StageEventV1 running(std::string_view operation_id, SetupStageV1 stage, std::string_view label,
                              std::string message, std::size_t current, std::size_t total, bool cancellable,
                              OrderedJson details);
  // A follow-up record of `from` with the next status, or "illegal workflow transition: A -> B".
  static Result<StageEventV1> transition(const StageEventV1& from, StageStatusV1 next, std::string message,
                                         bool cancellable, bool recoverable, OrderedJson details);

  // Keys: schemaVersion, operationId, stage, label, status, message, current, total, cancellable,
  // recoverable, details.
  OrderedJson to_json() const;
  std::string to_compact_json() const;
};

// An untyped value with its object keys in ascending byte order, as an OrderedJson.
OrderedJson ordered_details(const Json& value);

// A fresh operation id: a UUID v4, hyphenated lower-case.
std::string new_operation_id();

}  // namespace tessaly::core
