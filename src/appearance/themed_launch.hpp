#pragma once

// The program's own launches of the official app: with a themed selection saved, the app starts
// with the theme (reapply_saved_appearance); otherwise it starts plainly.

#include "core/result.hpp"

namespace tessaly::appearance {

// Whether the preferred launch must enter the operation gate ("appearance_apply") before a themed
// start, which stops and relaunches the app. A caller that already holds the gate passes AlreadyHeld.
enum class ThemedLaunchGate { AlreadyHeld, Take };

// Settles a themed start that an ended process left half done, then re-applies the saved selection
// when it is themed (is_themed_selection), else starts the app plainly. Only the Codex CLI
// installed: kNoDesktopAppText, nothing started.
core::Status launch_official_app_preferred(ThemedLaunchGate gate = ThemedLaunchGate::AlreadyHeld);

// Detects, stops (waiting for the app to end), then the preferred launch; a plain start is
// confirmed running.
core::Status restart_official_app_inner();

}  // namespace tessaly::appearance
