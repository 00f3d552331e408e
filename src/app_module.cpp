// Entry of the module that the executable opens in window mode.
#include "app/window_mode.hpp"

extern "C" __attribute__((visibility("default"))) int tessaly_app_main(int argc, char** argv) {
  return tessaly::app::run_window_mode(argc, argv);
}
