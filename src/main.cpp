#include <cstdio>

#include "setup/token_helper.hpp"

namespace {

// Window mode. Until the window shell lands this only says so.
int run_window_mode(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fputs("Tessaly: the window arrives in a later version\n", stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The token helper comes first, before any GTK, thread or log: Codex runs it on its hot path.
  if (auto code = tessaly::setup::try_run_token_helper_from_args(argc, argv)) return *code;
  return run_window_mode(argc, argv);
}
