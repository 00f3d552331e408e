// platform_create_payment, platform_query_payment, platform_payment_qr.

#include "app/argument_decoding.hpp"
#include "app/command_bindings.hpp"
#include "core/paths.hpp"
#include "platform_account/payment_qr.hpp"
#include "platform_account/payments.hpp"

namespace tessaly::app {
namespace {

namespace pa = platform_account;

// Shared by the two order commands: finds the runtime directory, calls work with it and turns the
// payment into JSON. A failure of either step becomes the outcome, and work is not called without
// a directory.
template <class Work>
CommandOutcome order_outcome(Work work) {
  auto paths = core::resolve_paths();
  if (!paths.ok()) return std::move(paths).take_error();
  auto payment = work(paths->runtime);
  if (!payment.ok()) return std::move(payment).take_error();
  return payment->to_json();
}

}  // namespace

void bind_payments_commands(CommandRegistry& registry) {
  registry.bind<std::int64_t>(
      "platform_create_payment", decode_int64, [](CommandContext&, std::int64_t amount_cents) -> CommandOutcome {
        // Capturing by reference is enough, since order_outcome calls the lambda before it returns
        // and does not keep it.
        return order_outcome([&](const auto& runtime) { return pa::create_payment(runtime, amount_cents); });
      });
  registry.bind<std::string>(
      "platform_query_payment", decode_text, [](CommandContext&, std::string out_trade_no) -> CommandOutcome {
        return order_outcome([&](const auto& runtime) { return pa::query_payment(runtime, out_trade_no); });
      });
  registry.bind<std::string>("platform_payment_qr", decode_text,
                             [](CommandContext&, std::string content) -> CommandOutcome {
                               // Needs no runtime directory, so it does not go through
                               // order_outcome.
                               auto svg = pa::payment_qr_svg(content);
                               if (!svg.ok()) return std::move(svg).take_error();
                               // The SVG is text, so it is answered as one JSON string and not as
                               // a record.
                               return core::OrderedJson(std::move(svg).value());
                             });
}

}  // namespace tessaly::app
