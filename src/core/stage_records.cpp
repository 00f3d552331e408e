/*
 * Builds the progress records of a setup run and turns them into JSON. A stage's first record
 * comes from a factory that sets it running; later ones are derived from the previous record, and
 * the transition table decides whether the new status may follow. Nothing is kept between calls,
 * so the caller has to hold the latest record and pass it back in. Serialising maps the enums to
 * their wire names and writes the keys in a fixed order.
 */
#include "core/stage_records.hpp"

#include <fmt/format.h>

#include "core/ids.hpp"

namespace tessaly::core {

std::string_view to_string(SetupStageV1 stage) {
  switch (stage) {
    case SetupStageV1::Preflight: return "preflight";
    // The wire name differs from the enumerator here, so neither can be derived from the other.
    case SetupStageV1::InstallOfficialApp: return "install_chatgpt";
    case SetupStageV1::ValidateRouter: return "validate_router";
    case SetupStageV1::ValidateRouterResponse: return "validate_router_response";
    case SetupStageV1::ConfigureCodex: return "configure_codex";
    case SetupStageV1::Verify: return "verify";
    case SetupStageV1::Rollback: return "rollback";
  }
  // Reached only by a value outside the enumerators; with no default case, a compiler can warn
  // when a new one is left out of the switch.
  return "";
}

std::string_view to_string(StageStatusV1 status) {
  switch (status) {
    case StageStatusV1::Waiting: return "waiting";
    case StageStatusV1::Running: return "running";
    case StageStatusV1::Complete: return "complete";
    case StageStatusV1::Skipped: return "skipped";
    case StageStatusV1::Failed: return "failed";
    case StageStatusV1::Restored: return "restored";
  }
  return "";
}

// Capitalised twin of to_string, used for the error text in transition(); the JSON carries the
// lower-case form.
std::string_view debug_name(StageStatusV1 status) {
  switch (status) {
    case StageStatusV1::Waiting: return "Waiting";
    case StageStatusV1::Running: return "Running";
    case StageStatusV1::Complete: return "Complete";
    case StageStatusV1::Skipped: return "Skipped";
    case StageStatusV1::Failed: return "Failed";
    case StageStatusV1::Restored: return "Restored";
  }
  return "";
}

bool is_legal_transition(StageStatusV1 from, StageStatusV1 to) {
  using S = StageStatusV1;
  // Staying in place is legal for every status, finished ones included, so a running stage can
  // send a further record with a new message.
  if (from == to) return true;
  switch (from) {
    case S::Waiting: return to == S::Running || to == S::Skipped || to == S::Failed;
    case S::Running: return to == S::Complete || to == S::Skipped || to == S::Failed || to == S::Restored;
    // A failed stage can only be restored: Failed to Running is refused, so a retry can't continue
    // from the failed record.
    case S::Failed: return to == S::Restored;
    case S::Complete:
    case S::Skipped:
    case S::Restored: return false;
  }
  return false;
}

// Checks no transition, since there is no earlier record to compare with.
StageEventV1 StageEventV1::running(std::string_view operation_id, SetupStageV1 stage, std::string_view label,
                                   std::string message, std::size_t current, std::size_t total, bool cancellable,
                                   OrderedJson details) {
  StageEventV1 e;
  e.operation_id = std::string(operation_id);
  e.stage = stage;
  e.label = std::string(label);
  e.status = StageStatusV1::Running;
  e.message = std::move(message);
  e.current = current;
  e.total = total;
  e.cancellable = cancellable;
  e.recoverable = false;
  e.details = std::move(details);
  return e;
}

// Leaves `from` untouched and returns a new record. Identity, label and the current/total counters
// are carried over, while message, flags and details come from the arguments alone: details of the
// earlier record are lost unless passed again.
Result<StageEventV1> StageEventV1::transition(const StageEventV1& from, StageStatusV1 next, std::string message,
                                              bool cancellable, bool recoverable, OrderedJson details) {
  if (!is_legal_transition(from.status, next))
    return err(fmt::format("illegal workflow transition: {} -> {}", debug_name(from.status), debug_name(next)));
  StageEventV1 e;
  e.schema_version = from.schema_version;
  e.operation_id = from.operation_id;
  e.stage = from.stage;
  e.label = from.label;
  e.current = from.current;
  e.total = from.total;
  e.status = next;
  e.message = std::move(message);
  e.cancellable = cancellable;
  e.recoverable = recoverable;
  e.details = std::move(details);
  return e;
}

OrderedJson StageEventV1::to_json() const {
  // Keys come out in the order they are first assigned, so moving a line below changes the output.
  OrderedJson j = OrderedJson::object();
  j["schemaVersion"] = schema_version;
  j["operationId"] = operation_id;
  j["stage"] = std::string(to_string(stage));
  j["label"] = label;
  j["status"] = std::string(to_string(status));
  j["message"] = message;
  j["current"] = current;
  j["total"] = total;
  j["cancellable"] = cancellable;
  j["recoverable"] = recoverable;
  j["details"] = details;
  return j;
}

std::string StageEventV1::to_compact_json() const { return to_compact(to_json()); }

// Rebuilds the value recursively: objects take their keys in the order the sorted Json yields
// them, so {"b":1,"a":2} comes out as a, then b. Arrays keep their element order.
OrderedJson ordered_details(const Json& value) {
  if (value.is_object()) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [key, item] : value.items()) out[key] = ordered_details(item);
    return out;
  }
  if (value.is_array()) {
    OrderedJson out = OrderedJson::array();
    for (const auto& item : value) out.push_back(ordered_details(item));
    return out;
  }
  // Signed, unsigned and floating numbers are read by their own type, so a large unsigned value
  // isn't squeezed through a signed one.
  switch (value.type()) {
    case Json::value_t::string: return value.get_ref<const std::string&>();
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>();
    case Json::value_t::number_float: return value.get<double>();
    // Null ends here, as does any other kind not listed above, such as binary.
    default: return nullptr;
  }
}

std::string new_operation_id() { return new_uuid_v4(); }

}  // namespace tessaly::core
