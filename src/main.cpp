#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "core/paths.hpp"
#include "setup/token_helper.hpp"

namespace {

// Window mode lives in a module beside the executable, together with the command surface and
// everything behind it: the token helper below never maps libcurl, GTK or WebKit.
constexpr const char* kAppModule = "tessaly-app.so";
constexpr const char* kAppEntry = "tessaly_app_main";

int run_window_mode(int argc, char** argv) {
  auto exe = tessaly::core::current_executable_path();
  if (!exe) {
    std::fputs("error while running Tessaly app: the running executable is unknown\n", stderr);
    return 101;
  }
  std::string path = (exe->parent_path() / kAppModule).string();
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = dlerror();
    std::fprintf(stderr, "error while running Tessaly app: cannot load %s: %s\n", path.c_str(),
                 why ? why : "unknown error");
    return 101;
  }
  using Entry = int (*)(int, char**);
  auto entry = reinterpret_cast<Entry>(dlsym(module, kAppEntry));
  if (!entry) {
    std::fprintf(stderr, "error while running Tessaly app: %s has no entry %s\n", path.c_str(), kAppEntry);
    return 101;
  }
  return entry(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  // The token helper comes first, before any GTK, thread or log: Codex runs it on its hot path.
  if (auto code = tessaly::setup::try_run_token_helper_from_args(argc, argv)) return *code;
  return run_window_mode(argc, argv);
}
