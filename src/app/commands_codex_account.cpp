// get_codex_account_status, import_codex_account, check_codex_connectivity.

#include "app/command_bindings.hpp"

namespace tessaly::app {

void bind_codex_account_commands(CommandRegistry&) {}

}  // namespace tessaly::app
