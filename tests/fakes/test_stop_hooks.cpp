/*
 * Registers one hook on file operations that stops the process at up to three chosen points. Its
 * settings, flags and counter are static, because the hook goes on using them after the installer
 * returns; the settings are fixed by the first call.
 */
#include "test_stop_hooks.hpp"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "transaction/read_guard.hpp"

namespace tessaly::testing {

void install_test_stop_hooks() {
  const char* read_of = std::getenv("TESSALY_DRIVER_STOP_BEFORE_READ_OF");
  const char* rename_of = std::getenv("TESSALY_DRIVER_STOP_AFTER_RENAME_OF");
  const char* at_op = std::getenv("TESSALY_DRIVER_STOP_AT_FILE_OP");
  static const std::string before_read = read_of ? read_of : "";
  static const std::string after_rename = rename_of ? rename_of : "";
  static const long stop_at = at_op ? std::atol(at_op) : 0;
  if (before_read.empty() && after_rename.empty() && stop_at <= 0) return;
  static std::atomic<bool> read_stopped{false}, renaming{false}, rename_stopped{false};
  static std::atomic<long> changes{0};
  static files::ScopedFaultHook hook([](files::FsOp op, const std::filesystem::path& path) {
    // Only changing operations reach ++changes, so a stop_at of 3 stops before the third one and
    // not again.
    if (stop_at > 0 && op != files::FsOp::read && op != files::FsOp::list && ++changes == stop_at) ::raise(SIGSTOP);
    // The rename's own call comes before it: the stop waits for the write's directory flush.
    if (op == files::FsOp::sync_dir && renaming.exchange(false)) ::raise(SIGSTOP);
    if (op == files::FsOp::read && !before_read.empty() && path.filename() == before_read &&
        !read_stopped.exchange(true))
      ::raise(SIGSTOP);
    // Arms the stop; the next sync_dir, whatever its folder, clears the flag and stops. exchange
    // comes last so that only a matching rename uses up the single chance.
    if (op == files::FsOp::rename && !after_rename.empty() && path.filename() == after_rename &&
        !rename_stopped.exchange(true))
      renaming = true;
    return 0;
  });
}

}  // namespace tessaly::testing
