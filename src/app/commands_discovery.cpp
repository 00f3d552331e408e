// discover_models: the page's connection test (not gated).

#include <functional>

#include "app/command_registry.hpp"
#include "setup/model_discovery.hpp"

namespace tessaly::app {

// The decoder turns the argument into a GatewayProbeRequest before the body sees it, so the body
// only runs the discovery and converts its result.
void bind_discovery_commands(CommandRegistry& registry) {
  registry.bind<setup::GatewayProbeRequest>("discover_models", setup::gateway_probe_request_from_json,
                                            [](CommandContext&, setup::GatewayProbeRequest request) -> CommandOutcome {
                                              auto discovery = setup::discover_models_inner(request);
                                              // A failed discovery is answered as an error, not as
                                              // a record with an empty list.
                                              if (!discovery.ok()) return std::move(discovery).take_error();
                                              return discovery->to_json();
                                            });
}

}  // namespace tessaly::app
