#include "app/command_bindings.hpp"

namespace tessaly::app {

void register_program_commands(CommandRegistry& registry) {
  // Commands whose subsystem has not bound them are answered with the shell's rejection.
  bind_setup_run_commands(registry);
  bind_discovery_commands(registry);
  bind_restore_commands(registry);
  bind_official_app_commands(registry);
  bind_status_commands(registry);
  bind_install_app_commands(registry);
  bind_repair_lifecycle_commands(registry);
  bind_diagnostics_commands(registry);
  bind_appearance_commands(registry);
  bind_theme_apply_commands(registry);
  bind_codex_account_commands(registry);
  bind_platform_account_commands(registry);
  bind_payments_commands(registry);
  bind_updates_commands(registry);
}

}  // namespace tessaly::app
