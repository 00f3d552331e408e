#pragma once

// What the test tools (driver) set for the file writes, from variables the program itself never
// reads, each naming a file (its last path component):
//   TESSALY_DRIVER_KILL_BEFORE_RENAME_OF  kills the process (SIGKILL) when an atomic write of that
//     file (or a write of the keychain item of that name) has written and flushed its temporary file
//     and is about to rename it over the target, as a crash inside that write would;
//   TESSALY_DRIVER_KILL_AFTER_RENAME_OF   kills it right after that rename, before the write flushes
//     the folder and before anything else happens: the new file is in place, and the operation
//     that wrote it never goes on.
namespace tessaly::testing {

void install_test_fault_hooks();

}  // namespace tessaly::testing
