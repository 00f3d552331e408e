// get_assistant_update_status, check_for_assistant_update, download_assistant_update,
// install_assistant_update, confirm_assistant_update_health: the shared update state of the
// process, set up by the setup hook, and the restart after an installation.

#include "app/command_bindings.hpp"
#include "app/update_host.hpp"
#include "updater/update_commands.hpp"

namespace tessaly::app {
namespace {

CommandOutcome answer(updater::UpdateAnswer result) {
  if (auto* envelope = std::get_if<core::ErrorEnvelopeV1>(&result)) return CommandOutcome::rejection(*envelope);
  return std::get<updater::UpdateStatusV1>(result).to_json();
}

// The body with the shared state, or the refusal of a process that has none.
template <class Body>
CommandOutcome with_state(std::string_view stage, Body body) {
  auto state = update_host().state;
  if (!state)
    return CommandOutcome::rejection(
        core::ErrorEnvelopeV1::from_code("UPDATE_STATE_UNAVAILABLE", stage, "update state is unavailable"));
  return answer(body(*state));
}

}  // namespace

void bind_updates_commands(CommandRegistry& registry) {
  registry.bind("get_assistant_update_status", [](CommandContext&) -> CommandOutcome {
    auto state = update_host().state;
    if (!state) return updater::unavailable_status("更新状态暂时不可用。").to_json();
    return updater::get_status(*state).to_json();
  });
  registry.bind("check_for_assistant_update", [](CommandContext& ctx) {
    return with_state("update_check", [&](auto& state) { return updater::check_for_update(state, ctx.events); });
  });
  registry.bind("download_assistant_update", [](CommandContext& ctx) {
    return with_state("update_download", [&](auto& state) { return updater::download_update(state, ctx.events); });
  });
  registry.bind("install_assistant_update", [](CommandContext& ctx) {
    return with_state("update_install", [&](auto& state) {
      updater::InstallAnswer installed = updater::install_update(state, ctx.events, ctx.gate);
      // The new version is in place: a restart that works does not come back.
      if (auto restart = update_host().restart; installed.restart && restart) (void)restart();
      return std::move(installed.answer);
    });
  });
  registry.bind("confirm_assistant_update_health", [](CommandContext& ctx) {
    return with_state("update_health", [&](auto& state) { return updater::confirm_health(state, ctx.events); });
  });
}

}  // namespace tessaly::app
