#pragma once

// The self-update of this process as the update commands reach it: the one update state, and the
// restart that an installation in place asks for.

#include <functional>
#include <memory>

#include "core/result.hpp"
#include "updater/updater_state.hpp"

namespace tessaly::app {

struct UpdateHost {
  std::shared_ptr<updater::TessalyUpdaterState> state;  // null: the process has no update state
  // Starts the program again; returns only when that failed. Empty: the program does not restart itself.
  std::function<core::Status()> restart;
};

// Set once by window mode's setup hook (or a test tool); empty before that.
void install_update_host(UpdateHost host);
UpdateHost update_host();

}  // namespace tessaly::app
