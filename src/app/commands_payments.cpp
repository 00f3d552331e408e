// platform_create_payment, platform_query_payment, platform_payment_qr.

#include "app/argument_decoding.hpp"
#include "app/command_bindings.hpp"
#include "platform_account/payment_qr.hpp"

namespace tessaly::app {

namespace pa = platform_account;

void bind_payments_commands(CommandRegistry& registry) {
  registry.bind<std::string>("platform_payment_qr", decode_text,
                             [](CommandContext&, std::string content) -> CommandOutcome {
                               auto svg = pa::payment_qr_svg(content);
                               if (!svg.ok()) return std::move(svg).take_error();
                               return core::OrderedJson(std::move(svg).value());
                             });
}

}  // namespace tessaly::app
