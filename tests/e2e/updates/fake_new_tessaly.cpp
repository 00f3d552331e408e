// Stands in for a newly installed tessaly: `--tessaly-token-helper` alone exits 2 as the real one
// does, and its module check passes without loading anything; any other start appends "<pid> <args...>" to
// $TESSALY_FAKE_NEW_MARKER and exits 0. When the installation tries it out (the token-helper switch alone), it can also
// act as another program or an ended installation would: $TESSALY_FAKE_NEW_PROBE_WRITES names a file it writes "written
// during the install" into, and $TESSALY_FAKE_NEW_PROBE_KILLS=1 kills the process that is installing it.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/executable_contract.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--tessaly-token-helper") == 0) {
    if (const char* path = std::getenv("TESSALY_FAKE_NEW_PROBE_WRITES")) {
      if (std::FILE* out = std::fopen(path, "w")) {
        std::fputs("written during the install", out);
        std::fclose(out);
      }
    }
    if (const char* kill = std::getenv("TESSALY_FAKE_NEW_PROBE_KILLS"); kill && std::strcmp(kill, "1") == 0)
      ::kill(::getppid(), SIGKILL);
    std::fputs("Missing Tessaly state path\n", stderr);
    return 2;
  }
  if (argc == 2 && std::strcmp(argv[1], tessaly::core::kModuleCheckSwitch) == 0)
    return tessaly::core::kModuleCheckPassed;
  const char* marker = std::getenv("TESSALY_FAKE_NEW_MARKER");
  if (!marker) return 3;
  std::FILE* out = std::fopen(marker, "a");
  if (!out) return 4;
  std::fprintf(out, "%d", static_cast<int>(getpid()));
  for (int i = 1; i < argc; ++i) std::fprintf(out, " %s", argv[i]);
  std::fputc('\n', out);
  std::fclose(out);
  return 0;
}
