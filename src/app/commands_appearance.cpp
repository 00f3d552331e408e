// list_preset_themes, get_appearance_status, import_theme_image.

#include "app/command_bindings.hpp"
#include "app/command_registry.hpp"
#include "appearance/appearance_state.hpp"
#include "appearance/custom_theme.hpp"
#include "appearance/theme_catalogue.hpp"

namespace tessaly::app {

// Each body either returns its JSON record or hands the failure on; the bodies keep no state
// between calls.
void bind_appearance_commands(CommandRegistry& registry) {
  registry.bind("list_preset_themes",
                [](CommandContext&) -> CommandOutcome { return appearance::list_preset_themes_inner(); });

  registry.bind("get_appearance_status", [](CommandContext&) -> CommandOutcome {
    auto status = appearance::collect_appearance_status();
    // The error is moved out because the local result is about to go; to_json below is reached
    // only with a value present.
    if (!status.ok()) return std::move(status).take_error();
    return status->to_json();
  });

  // The typed bind takes a decoder beside the body, so the body works on a ThemeImageRequest and
  // does not touch raw JSON.
  registry.bind<appearance::ThemeImageRequest>(
      "import_theme_image", appearance::read_theme_image_request,
      [](CommandContext&, appearance::ThemeImageRequest request) -> CommandOutcome {
        auto status = appearance::import_theme_image_inner(request);
        if (!status.ok()) return std::move(status).take_error();
        return status->to_json();
      });
}

}  // namespace tessaly::app
