#pragma once

// Starting other programs: detached, waited for, or the file manager on an item.

#include <filesystem>
#include <string>
#include <vector>

namespace tessaly::platform {

struct StartOutcome {
  int pid = -1;       // the child's process id; -1 when it could not be started
  std::string error;  // the system's error text when it could not be started
  bool started() const { return pid > 0; }
};

struct RunOutcome {
  bool started = false;
  int exit_code = -1;  // -1 when the child was ended by a signal
  std::string error;   // the system's error text when it could not be started
};

// What a detached child gets as its standard input, output and error.
enum class ChildStreams {
  Inherited,  // this process's own
  Null,       // /dev/null: a long-running app must not write into our output or hold it open
};

// Starts `program` (a path, or a bare name looked up on PATH) with `args`, in a session of its
// own, with this process's environment, the given standard streams, an empty signal mask and
// default signal dispositions; no other descriptor is passed on. The child is never waited for: a
// background thread reaps it when it ends, so no zombie is left behind.
StartOutcome start_detached(const std::string& program, const std::vector<std::string>& args,
                            ChildStreams streams = ChildStreams::Inherited);

// Runs `program` like start_detached, but in this process's session, and waits for its end
// without a time-out.
RunOutcome run_and_wait(const std::string& program, const std::vector<std::string>& args);

// Shows `item` in the file manager: `xdg-open` on the folder that holds it, started detached.
StartOutcome reveal_in_file_manager(const std::filesystem::path& item);

}  // namespace tessaly::platform
