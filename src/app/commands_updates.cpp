// get_assistant_update_status, check_for_assistant_update, download_assistant_update, install_assistant_update, confirm_assistant_update_health.

#include "app/command_bindings.hpp"

namespace tessaly::app {

void bind_updates_commands(CommandRegistry&) {}

}  // namespace tessaly::app
