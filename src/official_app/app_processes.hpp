#pragma once

// The official app's processes, told from other programs by what they run, not by their name: a
// program of the user's elsewhere that shares the app's name is never counted or signalled.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "official_app/official_app.hpp"

namespace tessaly::official_app {

// How the app's executable runs when it is a script: the interpreter its "#!" line names, with the
// script's path as the argument after the interpreter's own (the kernel passes the rest of the line
// as one argument).
// The app's executable as the file system spells it; the record's text stands in where a record
// made by hand has no file (the text is lossy UTF-8 of the path).
inline std::optional<std::string> executable_path_of(const DesktopAppInfo& app) {
  if (app.executable_file) return app.executable_file->native();
  return app.executable;
}

struct ScriptInterpreter {
  std::string program;              // the interpreter's path, links resolved; empty for the form "env NAME"
  std::string name;                 // NAME of "#!/usr/bin/env [-S] NAME", found on the process's own PATH
  std::size_t script_argument = 1;  // the place of the script's path in the command line
};

// Where the detected app lives, with symbolic links resolved as the kernel shows them in /proc.
struct AppLocation {
  std::string executable;                     // the bundle's main executable
  std::string bundle;                         // the `.app` folder holding it; empty when the path has none
  std::optional<std::string> bundle_id = {};  // the detection's CFBundleIdentifier
  // Set when the executable is a script; an executable of any other kind (ELF) counts only by
  // /proc/<pid>/exe.
  std::optional<ScriptInterpreter> interpreter = {};
};
// The location of the detection's executable; none when the detection named no executable.
std::optional<AppLocation> app_location(const DesktopAppInfo& app);

// The interpreter named by the "#!" line that `script` begins with; none for a file without one.
std::optional<ScriptInterpreter> script_interpreter(const std::string& script);

// What /proc tells of the program a process runs.
struct ProcessImage {
  std::string exe;  // the target of /proc/<pid>/exe (" (deleted)" at the end once the file is gone)
  // The argument at the script's place of the app's interpreter, relative to the process's working
  // folder and with links resolved. None without one.
  std::optional<std::string> script = {};
  // For an interpreter named "env NAME": NAME as found on the process's PATH, links resolved.
  std::optional<std::string> found_interpreter = {};
  // For an executable <folder>/Contents/MacOS/<the app's executable name> outside the app's bundle:
  // the CFBundleIdentifier in that folder's Info.plist, none when it cannot be read (or the folder
  // is gone).
  std::optional<std::string> bundle_id = {};
};

enum class AppImage {
  Other,  // not the app
  App,    // the app: signalled by a stop
  // An earlier copy of the app that cannot be told from another program: its executable has the
  // app's name in the Contents/MacOS folder of a bundle that is gone and was named otherwise, or whose
  // identifier cannot be read. It gets no signal, but a stop is no success while it runs.
  Unidentified,
};

// What a process running `image` is:
// - the app when its executable is the app's executable or a file inside the app's bundle; when
//   the app's executable is a script and it runs the script's interpreter with the script at its
//   place; or when its executable has the app's executable name in Contents/MacOS of an earlier copy
//   of the bundle (updaters move it aside, to ChatGPT.app.old or a Trash): a bundle with the app's
//   identifier, or, once deleted, a folder named like the app's bundle;
// - unidentified for such an executable in any other bundle whose identifier cannot be read;
// - other for everything else.
AppImage classify_image(const ProcessImage& image, const AppLocation& app);
// Whether a process running `image` is the app itself (classify_image answers App); an
// unidentified earlier copy is not.
inline bool is_app_image(const ProcessImage& image, const AppLocation& app) {
  return classify_image(image, app) == AppImage::App;
}

// The arguments of a live process, one text each (argv[0] first); none for one that ended.
std::vector<std::string> process_arguments(int pid);

// What the live process `pid` is, by classify_image of what /proc shows of it; other for a process
// that ended or cannot be read.
AppImage classify_process(int pid, const AppLocation& app);
inline bool process_runs_app(int pid, const AppLocation& app) { return classify_process(pid, app) == AppImage::App; }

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

// The live processes of this user (zombies left out) of that kind (the app by default), in /proc order.
std::vector<AppProcess> find_app_processes(const AppLocation& app, AppImage kind = AppImage::App);

// Sends `signal` to `process` if the process of that id is still the one found (same start time)
// and still runs the app; answers whether it was sent. The checks and the signal concern one
// process: a pidfd taken first pins it, so an id reused after the checks is never reached (plain
// kill(2) where pidfds are missing, before Linux 5.3).
bool signal_app_process(const AppProcess& process, const AppLocation& app, int signal);

}  // namespace tessaly::official_app
