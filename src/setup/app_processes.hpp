#pragma once

// The official app's processes, told from other programs by what they run, not by their name: a
// program of the user's elsewhere that shares the app's name is never counted or signalled.

#include <optional>
#include <string>
#include <vector>

#include "setup/official_app.hpp"

namespace tessaly::setup {

// Where the detected app lives, with symbolic links resolved as the kernel shows them in /proc.
struct AppLocation {
  std::string executable;  // the bundle's main executable
  std::string bundle;      // the `.app` folder holding it; empty when the path has none
};
// The location of the detection's executable; none when the detection named no executable.
std::optional<AppLocation> app_location(const DesktopAppInfo& app);

// What /proc tells of the program a process runs.
struct ProcessImage {
  std::string exe;  // the target of /proc/<pid>/exe (" (deleted)" at the end once the file is gone)
  // The first argument of the command line, relative to the process's working folder and with links
  // resolved: the script an interpreter runs. None without one.
  std::optional<std::string> script;
};

// The arguments of a live process, one text each (argv[0] first); none for one that ended.
std::vector<std::string> process_arguments(int pid);

// Whether a process running `image` is the app: its executable is the app's executable or a file
// inside the app's bundle, or it is an interpreter whose command line runs the app's executable.
bool is_app_image(const ProcessImage& image, const AppLocation& app);

// Whether the live process `pid` is the app, by is_app_image of what /proc shows of it; false for a
// process that ended or cannot be read.
bool process_runs_app(int pid, const AppLocation& app);

// The start time of a live process (clock ticks after boot), which tells it from a later process
// given the same id; none when no such process lives (a zombie included).
std::optional<unsigned long long> process_start_ticks(int pid);

// Seconds since a live process started; 0 when it cannot be read.
double process_age_seconds(int pid);

struct AppProcess {
  int pid = 0;
  unsigned long long start_ticks = 0;
  bool operator==(const AppProcess&) const = default;
};

// The live processes of this user (zombies left out) that are the app, in /proc order.
std::vector<AppProcess> find_app_processes(const AppLocation& app);

// Sends `signal` to `process` if the process of that id is still the one found (same start time)
// and still runs the app; answers whether it was sent. The checks and the signal concern one
// process: a pidfd taken first pins it, so an id reused after the checks is never reached (plain
// kill(2) where pidfds are missing, before Linux 5.3).
bool signal_app_process(const AppProcess& process, const AppLocation& app, int signal);

}  // namespace tessaly::setup
