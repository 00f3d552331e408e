#pragma once

// One running instance per user: its lock, the socket a later start hands over through, and their folder.

#include <string>

namespace tessaly::platform::window_shell {

// One running instance per user: a lock file `instance.lock` held with flock while the instance
// runs, and a Unix socket `instance.sock` beside it. A later start that finds the lock taken
// connects to the socket; the running instance shows and focuses its window and answers, and the
// later start ends. The connect and the answer share one deadline of 5 s, so a running instance
// that hangs (stopped, or never accepting) fails a later start in that time. Returns a
// TessalyShellInstance value with `error` set for a failure, or for a primary instance that later
// starts cannot reach; a folder that cannot hold the lock (it cannot be made or opened, a link or
// something other than a file lies at the lock's name) is FOLDER_UNUSABLE, its text naming the path. Called again in
// the primary instance (from any thread), it takes the lock and the socket anew when they are gone from `dir`, and
// otherwise leaves them as they are. Called again after a failed hand-over, it takes the lock if it is free now, and
// otherwise fails as before without asking the running instance again.
int claim_single_instance(const std::string& dir, std::string& error);

// The folder of this user's instance lock and socket: $XDG_RUNTIME_DIR/tessaly when XDG_RUNTIME_DIR
// is an absolute path, else /tmp/tessaly-<uid>; made with mode 0700 where missing. Empty, with
// `error` set, when it cannot be made or is not a folder of this user's alone (a link, another
// owner, access for others).
std::string instance_directory(std::string& error);

}  // namespace tessaly::platform::window_shell
