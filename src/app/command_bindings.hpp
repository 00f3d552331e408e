#pragma once

// The bind functions through which each subsystem registers the bodies of its commands.

#include "app/command_registry.hpp"

namespace tessaly::app {

// Binds the bodies of every subsystem built into the program. A subsystem adds one call here,
// to its own bind function in commands_<subsystem>.cpp, when its commands land.
void register_program_commands(CommandRegistry& registry);

// One per subsystem (commands_<subsystem>.cpp).
void bind_setup_run_commands(CommandRegistry& registry);     // start_setup
void bind_discovery_commands(CommandRegistry& registry);     // discover_models
void bind_restore_commands(CommandRegistry& registry);       // restore_codex_config, disconnect_router
void bind_official_app_commands(CommandRegistry& registry);  // launch_chatgpt, restart_chatgpt
void bind_status_commands(CommandRegistry& registry);        // get_system_status
void bind_install_app_commands(CommandRegistry& registry);   // install_chatgpt_app
void bind_repair_lifecycle_commands(
    CommandRegistry& registry);  // get_repair_plan, run_repair, get_lifecycle_status, run_lifecycle_action,
                                 // complete_assistant_uninstall_handoff
void bind_diagnostics_commands(CommandRegistry& registry);  // export_diagnostics, run_deep_diagnosis
void bind_appearance_commands(
    CommandRegistry& registry);  // list_preset_themes, get_appearance_status, import_theme_image
void bind_theme_apply_commands(CommandRegistry& registry);  // apply_appearance, list_gallery_themes
void bind_codex_account_commands(
    CommandRegistry& registry);  // get_codex_account_status, import_codex_account, check_codex_connectivity
void bind_platform_account_commands(
    CommandRegistry& registry);  // platform_register, platform_login, get_platform_account_status, platform_logout,
                                 // platform_list_plans, platform_upgrade_plan, platform_list_recharge_tiers
void bind_payments_commands(
    CommandRegistry& registry);  // platform_create_payment, platform_query_payment, platform_payment_qr
void bind_updates_commands(
    CommandRegistry& registry);  // get_assistant_update_status, check_for_assistant_update, download_assistant_update,
                                 // install_assistant_update, confirm_assistant_update_health

}  // namespace tessaly::app
