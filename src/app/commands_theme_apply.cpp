// apply_appearance (gated "appearance_apply"): the appearance status after the change.
// list_gallery_themes (not gated): the gallery's popular themes.

#include <functional>

#include "app/argument_decoding.hpp"
#include "app/command_bindings.hpp"
#include "appearance/gallery_client.hpp"
#include "appearance/theme_apply.hpp"

namespace tessaly::app {

void bind_theme_apply_commands(CommandRegistry& registry) {
  registry.bind<std::string>("apply_appearance", decode_text, [](CommandContext&, std::string theme) -> CommandOutcome {
    // The answer is the status that the change itself returns; no second collection is made here.
    auto status = appearance::apply_appearance_with_download(theme, true);
    if (!status.ok()) return std::move(status).take_error();
    return status->to_json();
  });
  registry.bind("list_gallery_themes", [](CommandContext&) -> CommandOutcome {
    auto themes = appearance::list_gallery_themes_inner();
    if (!themes.ok()) return std::move(themes).take_error();
    // Made an array explicitly: a default-made value is JSON null, so an empty gallery would
    // otherwise answer null and not [].
    core::OrderedJson list = core::OrderedJson::array();
    // Themes keep the order in which the gallery call returned them.
    for (const auto& theme : *themes) list.push_back(theme.to_json());
    return list;
  });
}

}  // namespace tessaly::app
