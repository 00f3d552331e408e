#include "app/window_mode.hpp"
#include "setup/token_helper.hpp"

int main(int argc, char** argv) {
  // The token helper comes first, before any GTK, thread or log: Codex runs it on its hot path.
  if (auto code = tessaly::setup::try_run_token_helper_from_args(argc, argv)) return *code;
  return tessaly::app::run_window_mode(argc, argv);
}
