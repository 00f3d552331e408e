// install_chatgpt_app (gated "install_chatgpt"): the system status once the official app is there.

#include "app/command_registry.hpp"
#include "status/app_install.hpp"

namespace tessaly::app {

void bind_install_app_commands(CommandRegistry& registry) {
  registry.bind("install_chatgpt_app", [](CommandContext&) -> CommandOutcome {
    auto status = status::install_official_app_inner();
    if (!status.ok()) return std::move(status).take_error();
    return status->to_json();
  });
}

}  // namespace tessaly::app
