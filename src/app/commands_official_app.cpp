// launch_chatgpt (not gated; a themed start enters the gate as "appearance_apply") and
// restart_chatgpt (gated): both answer null.

#include "app/command_registry.hpp"
#include "appearance/themed_launch.hpp"

namespace tessaly::app {

void bind_official_app_commands(CommandRegistry& registry) {
  registry.bind("launch_chatgpt", [](CommandContext&) -> CommandOutcome {
    auto launched = appearance::launch_official_app_preferred(appearance::ThemedLaunchGate::Take);
    if (!launched.ok()) return std::move(launched).take_error();
    return core::OrderedJson();
  });
  registry.bind("restart_chatgpt", [](CommandContext&) -> CommandOutcome {
    auto restarted = appearance::restart_official_app_inner();
    if (!restarted.ok()) return std::move(restarted).take_error();
    return core::OrderedJson();
  });
}

}  // namespace tessaly::app
