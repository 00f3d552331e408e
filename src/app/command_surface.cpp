/*
 * Takes a command by name with its arguments as JSON text and answers through a callback with one
 * Reply. invoke looks up the table row and its binding, parses and decodes the argument, enters
 * the row's gate if it has one, then runs the body on the pool or, for an immediate row, on the
 * calling thread. Unknown names and unreadable arguments become shell errors, while a failing body
 * becomes a rejection or null as the row says. The order matters: a call with bad arguments never
 * occupies a gate.
 */
#include "app/command_surface.hpp"

#include <atomic>
#include <exception>
#include <future>

#include "app/argument_decoding.hpp"
#include "app/blocking_pool.hpp"
#include "app/command_bindings.hpp"
#include "app/command_error.hpp"
#include "app/command_registry.hpp"
#include "app/command_table.hpp"
#include "core/json.hpp"
#include "core/operation_gate.hpp"
#include "official_app/official_app.hpp"

namespace tessaly::app {
namespace {

// The caller's `done`, called once whatever happens.
class Answer {
 public:
  explicit Answer(std::function<void(Reply)> done) : done_(std::move(done)) {}
  void operator()(Reply reply) noexcept {
    // The exchange lets just the first call through, so a catch block in invoke may answer again
    // after an answer has gone out without running done_ twice.
    if (answered_.exchange(true)) return;
    try {
      if (done_) done_(std::move(reply));
    } catch (...) {
      // The caller's own failure stays with the caller.
    }
  }
  bool answered() const { return answered_.load(); }

 private:
  std::function<void(Reply)> done_;
  std::atomic<bool> answered_{false};
};

// The largest argument text read: the biggest argument sent is a theme image of at most 8 MB as a
// base64 data URL (about 11.2 MB). A text far above is refused before it is parsed, which would
// hold it several times over.
constexpr std::size_t kMaxArgumentBytes = 16 * 1024 * 1024;

Reply shell_error(std::string text) { return Reply{Reply::Kind::ShellError, std::move(text)}; }

Reply null_value() { return Reply{Reply::Kind::Value, "null"}; }

Reply rejection(const core::ErrorEnvelopeV1& envelope) {
  return Reply{Reply::Kind::Rejection, rejection_value(envelope)};
}

// The blocking task did not end with an outcome: it threw, or it could not be started.
Reply failed_task(const CommandSpec& spec, const std::string& description) {
  if (spec.failure_answer == FailureAnswer::Null) return null_value();
  // For install_chatgpt_app the description "task panicked" gives "安装任务失败: task panicked". A row
  // with an empty text has no placeholder, so the description stands alone.
  std::string text(spec.failed_task);
  if (auto at = text.find("{}"); at != std::string::npos)
    text.replace(at, 2, description);
  else
    text = description;
  return rejection(command_error(spec.error_operation, text));
}

// A Null row hides both kinds of failure behind the value null. Otherwise an operation set by
// failure_under takes precedence over the row's own, so start_setup can fail under "preflight"
// instead of "setup".
Reply reply_of(const CommandSpec& spec, const CommandOutcome& outcome) {
  switch (outcome.kind()) {
    case CommandOutcome::Kind::Value: return Reply{Reply::Kind::Value, core::to_compact(outcome.value())};
    case CommandOutcome::Kind::Failure:
      if (spec.failure_answer == FailureAnswer::Null) return null_value();
      return rejection(command_error(outcome.operation().value_or(std::string(spec.error_operation)), outcome.text()));
    case CommandOutcome::Kind::Envelope:
      if (spec.failure_answer == FailureAnswer::Null) return null_value();
      return rejection(*outcome.envelope());
  }
  return failed_task(spec, "task ended without an outcome");
}

// An exception from the body ends here as a failed task, so the task in invoke still goes on to
// release the gate and answer.
Reply run_body(const CommandSpec& spec, PreparedBody& body, CommandContext& ctx) noexcept {
  try {
    return reply_of(spec, body(ctx));
  } catch (const std::exception& ex) {
    return failed_task(spec, std::string("task panicked: ") + ex.what());
  } catch (...) {
    return failed_task(spec, "task panicked");
  }
}

}  // namespace

struct CommandSurface::Impl {
  Impl(core::EventSink& sink, CommandRegistry reg) : events(sink), registry(std::move(reg)) {}

  core::EventSink& events;
  CommandRegistry registry;
  BlockingPool pool;  // last, so it is joined while the rest still stands
};

CommandSurface::CommandSurface(core::EventSink& events)
    : CommandSurface(events, [] {
        CommandRegistry registry;
        register_program_commands(registry);
        return registry;
      }()) {}

CommandSurface::CommandSurface(core::EventSink& events, CommandRegistry registry)
    : impl_(std::make_unique<Impl>(events, std::move(registry))) {}

CommandSurface::~CommandSurface() = default;

void CommandSurface::invoke(std::string name, std::string args_json, std::function<void(Reply)> done) {
  // Shared, since the task and the catch blocks below both need it and std::function requires a
  // copyable task.
  auto answer = std::make_shared<Answer>(std::move(done));
  // Points into the static table, so the task can keep it after invoke has returned.
  const CommandSpec* spec = find_command(name);
  try {
    const CommandBinding* binding = spec ? impl_->registry.find(name) : nullptr;
    if (!binding) return (*answer)(shell_error(unknown_command_text(name)));

    // 1. Arguments, before the gate.
    if (args_json.size() > kMaxArgumentBytes)
      return (*answer)(
          shell_error(unreadable_arguments_text(name, "the arguments are " + std::to_string(args_json.size()) +
                                                          " bytes, more than " + std::to_string(kMaxArgumentBytes))));
    auto arguments = core::parse_json(args_json);
    if (!arguments.ok()) return (*answer)(shell_error(unreadable_arguments_text(name, arguments.error())));
    if (!arguments->is_object())
      return (*answer)(shell_error(unreadable_arguments_text(
          name, std::string("expected an object, found a value of type ") + arguments->type_name())));
    auto argument = read_argument(*spec, *arguments);
    if (!argument.ok())
      return (*answer)(shell_error(unreadable_argument_text(name, spec->argument_key, argument.error())));
    auto prepared = (*binding)(*argument);
    if (!prepared.ok()) {
      // Without an argument there is no key to name, so the reason is reported for the arguments
      // as a whole.
      if (spec->argument_kind == ArgumentKind::None)
        return (*answer)(shell_error(unreadable_arguments_text(name, prepared.error())));
      return (*answer)(shell_error(unreadable_argument_text(name, spec->argument_key, prepared.error())));
    }

    // 2. The gate.
    auto guard = std::make_shared<core::OperationGuard>();
    if (!spec->gate.empty()) {
      auto entered = core::operation_gate::try_begin(spec->gate);
      if (!entered.ok()) {
        // A row with a busy code answers with that code, as install_assistant_update does with
        // UPDATE_BUSY; for the others the gate's text is classified under the row's operation.
        if (!spec->busy_code.empty())
          return (*answer)(
              rejection(core::ErrorEnvelopeV1::from_code(spec->busy_code, spec->error_operation, entered.error())));
        return (*answer)(rejection(command_error(spec->error_operation, entered.error())));
      }
      *guard = std::move(entered).value();
    }

    // 3. The body; the gate is given up once it has ended, before the answer goes out.
    auto body = std::make_shared<PreparedBody>(std::move(prepared).value());
    // The raw Impl pointer stays valid because the pool joins its threads before the rest of Impl
    // goes. Body and guard are shared so that the copies std::function makes of the task refer to
    // the same ones.
    auto task = [impl = impl_.get(), spec, body, guard, answer] {
      const official_app::DetectionScope one_detection;  // every step of the command sees the same Codex
      CommandContext ctx{spec->name, impl->events, *guard};
      Reply reply = run_body(*spec, *body, ctx);
      // Released explicitly, as the task still holds the guard while it answers; a caller that
      // starts the same command again from done would otherwise meet the gate of the call just
      // ended.
      guard->release();
      (*answer)(std::move(reply));
    };
    if (spec->execution == Execution::Immediate) return task();
    if (!impl_->pool.submit(task)) {
      guard->release();
      (*answer)(failed_task(*spec, "task cancelled: the blocking pool takes no more tasks"));
    }
  } catch (const std::exception& ex) {
    if (spec) return (*answer)(failed_task(*spec, std::string("task panicked: ") + ex.what()));
    (*answer)(shell_error(ex.what()));
  } catch (...) {
    if (spec) return (*answer)(failed_task(*spec, "task panicked"));
    (*answer)(shell_error("unknown failure"));
  }
}

// Runs without a gate or an answer; if the pool refuses the task, the recheck is simply dropped.
void CommandSurface::recheck_codex_cli() {
  (void)impl_->pool.submit([] { official_app::recheck_codex_cli(); });
}

Reply CommandSurface::invoke_blocking(std::string name, std::string args_json) {
  // std::promise can only be moved while std::function needs a copyable callable, hence the shared
  // pointer.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  invoke(std::move(name), std::move(args_json), [promise](Reply reply) { promise->set_value(std::move(reply)); });
  return future.get();
}

}  // namespace tessaly::app
