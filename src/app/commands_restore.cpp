// restore_codex_config and disconnect_router: each gated, each one configuration transaction.

#include "app/command_registry.hpp"
#include "official_app/official_app.hpp"
#include "setup/disconnect_restore.hpp"

namespace tessaly::app {

void bind_restore_commands(CommandRegistry& registry) {
  registry.bind("restore_codex_config", [](CommandContext&) -> CommandOutcome {
    auto restored = setup::restore_codex_config_inner();
    if (!restored.ok()) return std::move(restored).take_error();
    // The page shows the message: without a desktop app, it speaks of the Codex CLI's next run.
    const official_app::DesktopAppInfo app = official_app::detect_official_app();
    if (app.status != "needs_repair" && (!app.installed || official_app::is_codex_cli(app)))
      restored->message = restored->cli_message;
    return restored->to_json();
  });
  registry.bind("disconnect_router", [](CommandContext&) -> CommandOutcome {
    auto disconnected = setup::disconnect_router_inner();
    if (!disconnected.ok()) return std::move(disconnected).take_error();
    return disconnected->to_json();
  });
}

}  // namespace tessaly::app
