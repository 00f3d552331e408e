// list_preset_themes, get_appearance_status, import_theme_image.

#include "app/command_bindings.hpp"
#include "app/command_registry.hpp"
#include "appearance/appearance_state.hpp"

namespace tessaly::app {

void bind_appearance_commands(CommandRegistry& registry) {
  registry.bind("get_appearance_status", [](CommandContext&) -> CommandOutcome {
    auto status = appearance::collect_appearance_status();
    if (!status.ok()) return std::move(status).take_error();
    return status->to_json();
  });
}

}  // namespace tessaly::app
