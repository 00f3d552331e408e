#pragma once

// The fixed command table: each command's argument, gate, error stage and way of running.

#include <array>
#include <cstddef>
#include <string_view>

namespace tessaly::app {

// The JSON type of a command's one argument key.
enum class ArgumentKind {
  None,    // the command reads no key
  Record,  // a JSON object, decoded field by field by the command's binding
  Text,    // a JSON string
  Int64,   // a JSON integer within the signed 64-bit range
};

// How the body is run.
enum class Execution {
  Blocking,   // a task on the blocking pool
  Immediate,  // answered at once on the invoking thread (no task)
};

// What a failure answers.
enum class FailureAnswer {
  Envelope,  // an error envelope under the error operation
  Null,      // JSON null: the command never rejects
};

// One row of the fixed command table.
struct CommandSpec {
  std::string_view name;
  std::string_view argument_key;  // empty for ArgumentKind::None
  ArgumentKind argument_kind;
  std::string_view gate;             // gate name; empty when not gated
  std::string_view error_operation;  // stage of the command's envelopes
  std::string_view failed_task;      // "...失败: {}"; empty when the command has no task text
  Execution execution = Execution::Blocking;
  FailureAnswer failure_answer = FailureAnswer::Envelope;
  std::string_view busy_code;  // when set, a busy gate answers the envelope of this code instead
};

inline constexpr std::size_t kCommandCount = 38;

// All commands in registration order.
const std::array<CommandSpec, kCommandCount>& command_table();
// The row of `name` (exact, case-sensitive), or nullptr.
const CommandSpec* find_command(std::string_view name);

}  // namespace tessaly::app
