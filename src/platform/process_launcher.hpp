#pragma once

// Starting other programs: detached, waited for, or the file manager on an item.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::platform {

// Where execvp looks for a program when PATH is not set.
inline constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

// Whether `path` is a regular file, a link to one included, that this process may run.
bool is_executable_file(const std::filesystem::path& path);

// The entries of a colon-separated search list (PATH, NODE_PATH) in order, empty ones included.
std::vector<std::string> search_list_entries(std::string_view list);

// The first executable regular file named `name` in the folders of the search list `search`, as
// execvp looks: an empty entry is the working folder `base`, a relative one lies below it (below
// this process's working folder when `base` is empty). 0, ENOENT, or EACCES when only files that
// may not be run carry the name.
int find_on_search_path(const std::string& name, std::string_view search, const std::string& base, std::string& path);

// The file `program` names: itself when it holds a slash, else its look-up on this process's PATH
// (kDefaultSearchPath without PATH). 0 or find_on_search_path's error.
int find_executable(const std::string& program, std::string& path);

// A child's standard descriptor: one of this process's descriptors, or one of these.
inline constexpr int kInheritedStream = -1;  // this process's own
inline constexpr int kNullStream = -2;       // /dev/null, for reading and writing

struct SpawnOptions {
  std::array<int, 3> streams = {kInheritedStream, kInheritedStream, kInheritedStream};
  // "NAME=value" each; none: this process's environment.
  std::optional<std::vector<std::string>> environment;
  // Only the standard descriptors are passed on, whatever lacks FD_CLOEXEC (a lock file or a
  // socket of ours must not stay open in a long-running program).
  bool only_standard_streams = false;
  // An empty signal mask and every disposition at its default, whatever this process ignores or
  // blocks (an ignored SIGPIPE, a pool thread's blocked signals); else this thread's mask and the
  // ignored signals are kept.
  bool default_signals = false;
  // SIGKILL when the thread that starts the child ends, however it ends (the process, when it is
  // the main thread): a child that must never stay behind without its reader.
  bool end_with_parent = false;
  enum class Group { Inherited, Own, OwnSession };
  // A process group of its own (so a kill of the group also ends what the child started), or a
  // session of its own (no terminal, no group of ours: it survives this process).
  Group group = Group::Inherited;
};

// Starts `program` (looked up as find_executable does, before the fork) with `args`, its argv[0]
// `program` as given. 0 with the child's id in `pid`, or the errno value of what failed: the
// look-up, the fork or the exec, which the child reports before it ends.
int spawn_child(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options,
                int& pid);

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
