#include "app/command_bindings.hpp"

namespace tessaly::app {

void register_program_commands(CommandRegistry& registry) {
  // No subsystem has bound its commands yet; every name is answered with the shell's rejection
  // until its body exists.
  (void)registry;
}

}  // namespace tessaly::app
