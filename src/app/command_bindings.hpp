#pragma once

#include "app/command_registry.hpp"

namespace tessaly::app {

// Binds the bodies of every subsystem built into the program. A subsystem adds one call here,
// to its own bind function in commands_<subsystem>.cpp, when its commands land.
void register_program_commands(CommandRegistry& registry);

// One per subsystem (commands_<subsystem>.cpp).
void bind_setup_run_commands(CommandRegistry& registry);  // start_setup
void bind_discovery_commands(CommandRegistry& registry);  // discover_models
void bind_restore_commands(CommandRegistry& registry);    // restore_codex_config, disconnect_router
void bind_official_app_commands(CommandRegistry& registry);  // launch_chatgpt, restart_chatgpt
void bind_status_commands(CommandRegistry& registry);        // get_system_status
void bind_install_app_commands(CommandRegistry& registry);   // install_chatgpt_app

}  // namespace tessaly::app
