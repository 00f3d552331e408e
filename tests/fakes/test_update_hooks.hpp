#pragma once

// What the window's setup hook does for self-update, for the test tools (driver, bridge host):
// the update state from TESSALY_TEST_UPDATE_ENDPOINT / _PUBKEY / _CHANNEL when any of them is set
// (unset counting as empty), else from the build settings; TESSALY_TEST_UPDATE_CA_FILE trusted
// instead of the system's CAs; TESSALY_TEST_UPDATE_PROGRAM_DIR installed into and restarted from.
// The restart runs the program folder's `tessaly` with this process's own arguments.
namespace tessaly::testing {

void install_test_update_hooks(int argc, char** argv);

}  // namespace tessaly::testing
