// get_system_status: not gated; the record of a fresh collection.

#include "app/command_registry.hpp"
#include "status/status_collection.hpp"

namespace tessaly::app {

void bind_status_commands(CommandRegistry& registry) {
  registry.bind("get_system_status", [](CommandContext&) -> CommandOutcome {
    auto status = status::collect_system_status();
    if (!status.ok()) return std::move(status).take_error();
    return status->to_json();
  });
}

}  // namespace tessaly::app
