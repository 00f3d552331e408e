// platform_create_payment, platform_query_payment, platform_payment_qr.

#include "app/command_bindings.hpp"

namespace tessaly::app {

void bind_payments_commands(CommandRegistry&) {}

}  // namespace tessaly::app
