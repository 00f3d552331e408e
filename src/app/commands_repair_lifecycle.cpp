// get_repair_plan, run_repair, get_lifecycle_status, run_lifecycle_action, complete_assistant_uninstall_handoff.

#include <functional>

#include "app/command_bindings.hpp"
#include "status/lifecycle.hpp"
#include "status/lifecycle_actions.hpp"
#include "status/repair.hpp"
#include "status/repair_execution.hpp"

namespace tessaly::app {

// Each body that takes a request names the decoder from the status code beside it, so the shape of
// an argument is decided there and not here. The results follow one pattern: an error is moved
// out, a value is converted.
void bind_repair_lifecycle_commands(CommandRegistry& registry) {
  registry.bind<status::RepairPlanRequest>("get_repair_plan", status::repair_plan_request_from_json,
                                           [](CommandContext&, status::RepairPlanRequest request) -> CommandOutcome {
                                             // Only asks for the plan; running a repair is the
                                             // separate command below, which takes a request type
                                             // of its own.
                                             auto plan = status::get_repair_plan_inner(request);
                                             if (!plan.ok()) return std::move(plan).take_error();
                                             return plan->to_json();
                                           });
  registry.bind<status::RepairRunRequest>("run_repair", status::repair_run_request_from_json,
                                          [](CommandContext& ctx, status::RepairRunRequest request) -> CommandOutcome {
                                            // The event sink goes along with the request, so the
                                            // repair can report while it is still running. The
                                            // return value is the final answer and comes after the
                                            // work has ended.
                                            auto result = status::run_repair_inner(ctx.events, request);
                                            if (!result.ok()) return std::move(result).take_error();
                                            return result->to_json();
                                          });
  registry.bind("get_lifecycle_status", [](CommandContext&) -> CommandOutcome {
    // Collected anew on each call, as nothing is kept here between calls.
    auto status = status::collect_lifecycle_status();
    if (!status.ok()) return std::move(status).take_error();
    return status->to_json();
  });
  registry.bind<status::LifecycleActionRequest>(
      "run_lifecycle_action", status::lifecycle_action_request_from_json,
      [](CommandContext&, status::LifecycleActionRequest request) -> CommandOutcome {
        // Gets no event sink, unlike run_repair, so the page learns the outcome from the answer
        // alone.
        auto result = status::run_lifecycle_action_inner(request);
        if (!result.ok()) return std::move(result).take_error();
        return result->to_json();
      });
  // This platform's hand-off needs no exit of the program: the page has no reason to call it.
  registry.bind("complete_assistant_uninstall_handoff",
                [](CommandContext&) -> CommandOutcome { return core::err(status::kNoHandoffPlatformText); });
}

}  // namespace tessaly::app
