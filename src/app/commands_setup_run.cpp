// start_setup: the six-stage setup run under the gate "configure_codex".

#include <functional>

#include "app/command_bindings.hpp"
#include "app/command_registry.hpp"
#include "setup/setup_options.hpp"
#include "setup/setup_run.hpp"

namespace tessaly::app {

void bind_setup_run_commands(CommandRegistry& registry) {
  registry.bind<setup::SetupOptions>("start_setup", setup::setup_options_from_json,
                                     [](CommandContext& ctx, setup::SetupOptions options) -> CommandOutcome {
                                       // Checked under the gate; an invalid address or key starts no run and emits
                                       // nothing.
                                       auto resolved = setup::resolve_options(options);
                                       if (!resolved.ok())
                                         return CommandOutcome::failure_under("preflight", resolved.error());
                                       // A failed run is an answered call: the record says success false.
                                       return setup::run_setup(ctx.events, resolved.value()).to_json();
                                     });
}

}  // namespace tessaly::app
