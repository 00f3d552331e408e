// apply_appearance, list_gallery_themes.

#include "app/command_bindings.hpp"

namespace tessaly::app {

void bind_theme_apply_commands(CommandRegistry&) {}

}  // namespace tessaly::app
