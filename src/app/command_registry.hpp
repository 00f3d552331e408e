#pragma once

// The bodies bound to the rows of the command table: what a body may use, how it ended, and the
// registry that holds them.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error_envelope.hpp"
#include "core/event_sink.hpp"
#include "core/json.hpp"
#include "core/operation_gate.hpp"
#include "core/result.hpp"

namespace tessaly::app {

// What a running body may use.
struct CommandContext {
  std::string_view command;
  core::EventSink& events;
  // The gate held for a gated command (holds nothing otherwise). A body may release it before it
  // ends; the surface releases it after the body in any case.
  core::OperationGuard& gate;
};

// How a body ended.
class CommandOutcome {
 public:
  enum class Kind { Value, Failure, Envelope };

  CommandOutcome(core::OrderedJson value) : kind_(Kind::Value), value_(std::move(value)) {}     // NOLINT
  CommandOutcome(core::Error error) : kind_(Kind::Failure), text_(std::move(error.message)) {}  // NOLINT
  CommandOutcome(core::Result<core::OrderedJson> result)                                        // NOLINT
      : kind_(result.ok() ? Kind::Value : Kind::Failure) {
    if (result.ok())
      value_ = std::move(result).value();
    else
      text_ = std::move(result).take_error().message;
  }

  // A failure text classified under `operation` instead of the command's error operation.
  static CommandOutcome failure_under(std::string operation, std::string text) {
    CommandOutcome o{core::Error{std::move(text)}};
    o.operation_ = std::move(operation);
    return o;
  }
  // A finished envelope, answered as it is.
  static CommandOutcome rejection(core::ErrorEnvelopeV1 envelope) {
    CommandOutcome o{core::OrderedJson()};
    o.kind_ = Kind::Envelope;
    o.envelope_ = std::move(envelope);
    return o;
  }

  Kind kind() const { return kind_; }
  const core::OrderedJson& value() const { return value_; }
  const std::string& text() const { return text_; }
  const std::optional<std::string>& operation() const { return operation_; }
  const std::optional<core::ErrorEnvelopeV1>& envelope() const { return envelope_; }

 private:
  Kind kind_;
  core::OrderedJson value_;
  std::string text_;
  std::optional<std::string> operation_;
  std::optional<core::ErrorEnvelopeV1> envelope_;
};

// A body with its decoded argument bound in.
using PreparedBody = std::function<CommandOutcome(CommandContext&)>;
// Decodes the argument value (null for a command without argument) before the gate is touched; an
// error text is the reason of the shell's rejection ("missing field `actionId`").
using CommandBinding = std::function<core::Result<PreparedBody>(const core::Json& argument)>;

// The bodies bound to rows of the command table. A row without a body is not registered: the
// surface rejects its name as unknown.
class CommandRegistry {
 public:
  // Binds `name`, a row of the table. A name outside the table, or one bound twice, is a
  // programming error and throws std::logic_error (at start-up, never during a call).
  void bind_raw(std::string_view name, CommandBinding binding);

  // A command without argument, or one whose argument the body reads itself.
  void bind(std::string_view name, std::function<CommandOutcome(CommandContext&)> body);
  void bind(std::string_view name, std::function<CommandOutcome(CommandContext&, const core::Json&)> body);

  // A command whose argument is decoded by `decode` before the gate.
  template <class Args>
  void bind(std::string_view name, std::function<core::Result<Args>(const core::Json&)> decode,
            std::function<CommandOutcome(CommandContext&, Args)> body) {
    bind_raw(
        name,
        [decode = std::move(decode), body = std::move(body)](const core::Json& argument) -> core::Result<PreparedBody> {
          auto args = decode(argument);
          if (!args.ok()) return std::move(args).take_error();
          return PreparedBody([body, value = std::move(args).value()](CommandContext& ctx) mutable {
            return body(ctx, std::move(value));
          });
        });
  }

  const CommandBinding* find(std::string_view name) const;
  bool empty() const { return bindings_.empty(); }

 private:
  std::map<std::string, CommandBinding, std::less<>> bindings_;
};

}  // namespace tessaly::app
