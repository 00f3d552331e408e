// platform_register, platform_login, get_platform_account_status, platform_logout, platform_list_plans, platform_upgrade_plan, platform_list_recharge_tiers.

#include "app/command_bindings.hpp"

namespace tessaly::app {

void bind_platform_account_commands(CommandRegistry&) {}

}  // namespace tessaly::app
