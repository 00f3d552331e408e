#pragma once

// Stops of the test tools (driver) at exact points of the file work, from variables the program
// itself never reads, so that a test can order two processes' steps (it sends SIGCONT to go on):
//   TESSALY_DRIVER_STOP_BEFORE_READ_OF=<file name>   before the first read of a file of that name;
//   TESSALY_DRIVER_STOP_AFTER_RENAME_OF=<file name>  once the first atomic write of a file of that
//                                                    name has renamed its temporary file over it,
//                                                    before the directory is flushed.
//   TESSALY_DRIVER_STOP_AT_FILE_OP=<n>               before the n-th file operation that changes the
//                                                    disk (reads and listings are not counted), from 1.
// Each stops the process once (SIGSTOP). They take the place of the hook of test_fault_hooks.hpp:
// set neither together with TESSALY_DRIVER_KILL_BEFORE_RENAME_OF.
namespace tessaly::testing {

void install_test_stop_hooks();

}  // namespace tessaly::testing
