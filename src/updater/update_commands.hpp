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
// Runs with the gate "assistant_update_install" held; gives it up before the restart. A
// successful installation restarts the program and does not return; when the restart fails it
// answers the restart_required status.
UpdateAnswer install_update(TessalyUpdaterState& state, core::EventSink& events, core::OperationGuard& gate);
UpdateAnswer confirm_health(TessalyUpdaterState& state, core::EventSink& events);

}  // namespace tessaly::updater
