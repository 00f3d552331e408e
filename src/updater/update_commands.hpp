#pragma once

// The bodies of the self-update commands, over the shared update state.

#include <variant>

#include "core/error_envelope.hpp"
#include "core/event_sink.hpp"
#include "core/operation_gate.hpp"
#include "updater/updater_state.hpp"

namespace tessaly::updater {

// What an update command answers: the status, or a rejection envelope.
using UpdateAnswer = std::variant<UpdateStatusV1, core::ErrorEnvelopeV1>;

inline constexpr std::string_view kStatusEvent = "assistant-update-status";
void publish_status(core::EventSink& events, const UpdateStatusV1& status);

UpdateStatusV1 get_status(TessalyUpdaterState& state);
UpdateAnswer check_for_update(TessalyUpdaterState& state, core::EventSink& events);
UpdateAnswer download_update(TessalyUpdaterState& state, core::EventSink& events);
// What an installation answers, and whether the program is to restart now: the new version is in
// place, and the caller restarts into it (a restart that fails leaves the answer as it is).
struct InstallAnswer {
  UpdateAnswer answer;
  bool restart = false;
};
// Runs with the gate "assistant_update_install" held. A successful installation gives the gate
// up and answers the restart_required status with `restart` set.
InstallAnswer install_update(TessalyUpdaterState& state, core::EventSink& events, core::OperationGuard& gate);
UpdateAnswer confirm_health(TessalyUpdaterState& state, core::EventSink& events);

}  // namespace tessaly::updater
