#include "test_fault_hooks.hpp"

#include <signal.h>

#include <cstdlib>
#include <string>

#include "transaction/file_ops.hpp"

namespace tessaly::testing {

void install_test_fault_hooks() {
  const char* name = std::getenv("TESSALY_DRIVER_KILL_BEFORE_RENAME_OF");
  if (name == nullptr || *name == '\0') return;
  static const std::string target = name;
  static transaction::ScopedFaultHook hook([](transaction::FsOp op, const std::filesystem::path& path) {
    if (op == transaction::FsOp::rename && path.filename() == target) ::raise(SIGKILL);
    return 0;
  });
}

}  // namespace tessaly::testing
