// platform_register, platform_login, get_platform_account_status, platform_logout, platform_list_plans,
// platform_upgrade_plan, platform_list_recharge_tiers.

#include <functional>

#include "app/argument_decoding.hpp"
#include "app/command_bindings.hpp"
#include "app/command_table.hpp"
#include "core/paths.hpp"
#include "platform_account/platform_auth.hpp"
#include "platform_account/platform_plans.hpp"
#include "platform_account/platform_status.hpp"
#include "platform_account/recharge_tiers.hpp"

namespace tessaly::app {
namespace {

namespace pa = platform_account;

// Reads the fields in the order written, and the first one that fails ends the decoding with its
// error. Only the referral code goes through the optional reader; the other three use text_field.
core::Result<pa::PlatformRegisterRequest> register_request_from_json(const core::Json& value) {
  pa::PlatformRegisterRequest request;
  TESSALY_TRY_ASSIGN(request.email, core::text_field(value, "email"));
  TESSALY_TRY_ASSIGN(request.name, core::text_field(value, "name"));
  TESSALY_TRY_ASSIGN(request.password, core::text_field(value, "password"));
  TESSALY_TRY_ASSIGN(request.referral_code, optional_text_field(value, "referralCode"));
  return request;
}

// The same reading as for a registration, with the two fields that a login needs.
core::Result<pa::PlatformLoginRequest> login_request_from_json(const core::Json& value) {
  pa::PlatformLoginRequest request;
  TESSALY_TRY_ASSIGN(request.email, core::text_field(value, "email"));
  TESSALY_TRY_ASSIGN(request.password, core::text_field(value, "password"));
  return request;
}

// Runs `work` with the runtime directory; its record, or the failure text.
template <class Work>
CommandOutcome with_runtime(Work work) {
  // Resolved on each call, and before work, so a failure here means that work has not run at all.
  auto paths = core::resolve_paths();
  if (!paths.ok()) return std::move(paths).take_error();
  auto result = work(paths->runtime);
  // Lets one helper serve both shapes of work: a result that can fail is checked and then
  // dereferenced, while a plain record without ok() is converted directly. The choice is made at
  // compile time, so the branch that does not fit the type is not instantiated.
  if constexpr (requires { result.ok(); }) {
    if (!result.ok()) return std::move(result).take_error();
    return result->to_json();
  } else {
    return result.to_json();
  }
}

// The gate the command holds, for a body that gives it up while the platform answers.
pa::HeldGate held_gate(CommandContext& ctx) { return pa::HeldGate{ctx.gate, find_command(ctx.command)->gate}; }

}  // namespace

void bind_platform_account_commands(CommandRegistry& registry) {
  registry.bind<pa::PlatformRegisterRequest>(
      "platform_register", register_request_from_json,
      [](CommandContext& ctx, pa::PlatformRegisterRequest request) -> CommandOutcome {
        return with_runtime([&](const auto& runtime) {
          // The held gate pairs this call's gate with the gate name from the command's table row.
          // It refers to the context, which outlives the call because with_runtime runs the lambda
          // before returning.
          return pa::register_account(runtime, request, platform::default_secret_backend(), held_gate(ctx));
        });
      });
  registry.bind<pa::PlatformLoginRequest>("platform_login", login_request_from_json,
                                          [](CommandContext& ctx, pa::PlatformLoginRequest request) -> CommandOutcome {
                                            return with_runtime([&](const auto& runtime) {
                                              // Takes the same four inputs as a registration, so
                                              // that a login too can give up the gate it holds.
                                              return pa::login(runtime, request, platform::default_secret_backend(),
                                                               held_gate(ctx));
                                            });
                                          });
  registry.bind("get_platform_account_status", [](CommandContext&) -> CommandOutcome {
    // Nothing is captured: the runtime directory is all that this work needs.
    return with_runtime([](const auto& runtime) { return pa::collect_status(runtime); });
  });
  registry.bind("platform_logout", [](CommandContext&) -> CommandOutcome {
    return with_runtime([](const auto& runtime) { return pa::logout(runtime); });
  });
  registry.bind("platform_list_plans", [](CommandContext&) -> CommandOutcome {
    // Asks for no runtime directory, and the list is converted by a free function, so with_runtime
    // is not used.
    auto plans = pa::list_plans();
    if (!plans.ok()) return std::move(plans).take_error();
    return pa::plans_to_json(*plans);
  });
  registry.bind<std::string>(
      "platform_upgrade_plan", decode_text, [](CommandContext&, std::string plan) -> CommandOutcome {
        // The plan text is passed on as decoded; this body does no check of its own on it.
        return with_runtime([&](const auto& runtime) { return pa::upgrade_plan(runtime, plan); });
      });
  registry.bind("platform_list_recharge_tiers", [](CommandContext&) -> CommandOutcome {
    auto tiers = pa::list_recharge_tiers();
    // Having no tiers is not an error here: the call succeeds with JSON null, so the caller must
    // be ready for null as well as for a record.
    return tiers ? tiers->to_json() : core::OrderedJson();
  });
}

}  // namespace tessaly::app
