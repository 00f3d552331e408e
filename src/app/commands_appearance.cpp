// list_preset_themes, get_appearance_status, import_theme_image.

#include "app/command_bindings.hpp"

namespace tessaly::app {

void bind_appearance_commands(CommandRegistry&) {}

}  // namespace tessaly::app
