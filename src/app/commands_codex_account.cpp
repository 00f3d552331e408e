// get_codex_account_status (not gated), import_codex_account ("account_import") and
// check_codex_connectivity ("account_connectivity"). The gated bodies release the gate as soon as
// their work has ended.

#include "account/account_import.hpp"
#include "account/account_status.hpp"
#include "account/connectivity.hpp"
#include "account/token_refresh.hpp"
#include "account/usage_client.hpp"
#include "app/command_bindings.hpp"

namespace tessaly::app {

void bind_codex_account_commands(CommandRegistry& registry) {
  registry.bind("get_codex_account_status", [](CommandContext&) -> CommandOutcome {
    // Nothing to release here: this body leaves its context unused, unlike the two below.
    auto status = account::collect_codex_account_status();
    if (!status.ok()) return std::move(status).take_error();
    return status->to_json();
  });
  registry.bind("import_codex_account", [](CommandContext& ctx) -> CommandOutcome {
    auto status = account::import_codex_account_inner();
    // Released before the result is looked at, so a failed import gives the gate up just as a
    // successful one does. Moving this below the check would keep the gate held on the error path.
    ctx.gate.release();
    if (!status.ok()) return std::move(status).take_error();
    return status->to_json();
  });
  registry.bind("check_codex_connectivity", [](CommandContext& ctx) -> CommandOutcome {
    // Both endpoints are asked for on each call and passed in as arguments; the gate is held until
    // the check has returned, whatever its outcome.
    auto result = account::check_codex_connectivity(account::account_api_base(), account::refresh_token_endpoint());
    ctx.gate.release();
    if (!result.ok()) return std::move(result).take_error();
    return result->to_json();
  });
}

}  // namespace tessaly::app
