// get_repair_plan, run_repair, get_lifecycle_status, run_lifecycle_action, complete_assistant_uninstall_handoff.

#include "app/command_bindings.hpp"

namespace tessaly::app {

void bind_repair_lifecycle_commands(CommandRegistry&) {}

}  // namespace tessaly::app
