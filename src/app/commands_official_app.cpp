// launch_chatgpt (not gated; a themed start enters the gate as "appearance_apply") and
// restart_chatgpt (gated): both answer null.

#include "app/command_registry.hpp"
#include "setup/official_app_control.hpp"

namespace tessaly::app {

void bind_official_app_commands(CommandRegistry& registry) {
  registry.bind("launch_chatgpt", [](CommandContext&) -> CommandOutcome {
    auto launched = setup::launch_chatgpt_preferred(setup::ThemedLaunchGate::Take);
    if (!launched.ok()) return std::move(launched).take_error();
    return core::OrderedJson();
  });
  registry.bind("restart_chatgpt", [](CommandContext&) -> CommandOutcome {
    auto restarted = setup::restart_chatgpt_inner();
    if (!restarted.ok()) return std::move(restarted).take_error();
    return core::OrderedJson();
  });
}

}  // namespace tessaly::app
