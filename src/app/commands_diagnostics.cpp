// export_diagnostics, run_deep_diagnosis.

#include "app/command_bindings.hpp"

namespace tessaly::app {

void bind_diagnostics_commands(CommandRegistry&) {}

}  // namespace tessaly::app
