#pragma once

#include "app/command_registry.hpp"

namespace tessaly::app {

// Binds the bodies of every subsystem built into the program. A subsystem adds one call here,
// to its own bind function in commands_<subsystem>.cpp, when its commands land.
void register_program_commands(CommandRegistry& registry);

}  // namespace tessaly::app
