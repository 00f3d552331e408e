#pragma once

// What the test tools (driver) set for the file writes, from a variable the program itself never
// reads: TESSALY_DRIVER_KILL_BEFORE_RENAME_OF=<file name> kills the process (SIGKILL) when an
// atomic write of a file of that name has written and flushed its temporary file and is about to
// rename it over the target, as a crash inside that write would.
namespace tessaly::testing {

void install_test_fault_hooks();

}  // namespace tessaly::testing
