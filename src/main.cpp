#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/executable_contract.hpp"
#include "core/paths.hpp"
#include "platform/window_shell.hpp"
#include "setup/first_start_hint.hpp"
#include "setup/token_helper.hpp"

namespace {

// Window mode lives in a module beside the executable, together with the command surface and
// everything behind it: the token helper below never maps libcurl, GTK or WebKit.
constexpr const char* kAppModule = "tessaly-app.so";
constexpr const char* kAppEntry = "tessaly_app_main";

enum class Early { Started, HandedOver, NotStarted };

// The window shell comes before the program's module: when this start is the one instance, the web
// view's processes start and its page loads while tessaly-app.so is loaded and sets itself up. A
// later start hands over to the running one before anything of that. Whatever fails here is left to
// the module's own start, which claims the instance again (a no-op for the holder) and reports.
Early begin_window_shell(const std::filesystem::path& dir) {
  void* module = dlopen((dir / TESSALY_SHELL_MODULE_NAME).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return Early::NotStarted;
  auto entry = reinterpret_cast<TessalyShellEntry>(dlsym(module, TESSALY_SHELL_ENTRY_SYMBOL));
  const TessalyShellApi* api = entry ? entry(TESSALY_SHELL_ABI_VERSION) : nullptr;
  if (!api || !api->begin) return Early::NotStarted;
  char error[512] = {};
  int claimed = api->claim_instance(nullptr, error, sizeof error);
  if (claimed == TESSALY_SHELL_INSTANCE_HANDED_OVER) return Early::HandedOver;
  if (claimed != TESSALY_SHELL_INSTANCE_PRIMARY) return Early::NotStarted;
  // Before any setup the page's first frame shows the guide; the first status read confirms it.
  std::string content(tessaly::core::kWindowContentPath);
  if (auto paths = tessaly::core::resolve_paths())
    content = tessaly::setup::first_start_content_path(content, paths->codex_config);
  const std::string id(tessaly::core::kBundleIdentifier);
  return api->begin(id.c_str(), content.c_str(), error, sizeof error) == 0 ? Early::Started : Early::NotStarted;
}

int run_window_mode(int argc, char** argv) {
  auto exe = tessaly::core::current_executable_path();
  if (!exe) {
    std::fputs("error while running Tessaly app: the running executable is unknown\n", stderr);
    return 101;
  }
  if (begin_window_shell(exe->parent_path()) == Early::HandedOver) return 0;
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

// `tessaly --tessaly-check-modules`: both modules loaded from the executable's folder as window
// mode loads them, and the entries it looks up resolved, with nothing of them run: no display, no
// instance. Ends with kModuleCheckPassed, or 1 and the reason on the standard error.
int check_modules() {
  auto exe = tessaly::core::current_executable_path();
  if (!exe) {
    std::fputs("the running executable is unknown\n", stderr);
    return 1;
  }
  const std::string shell_path = (exe->parent_path() / TESSALY_SHELL_MODULE_NAME).string();
  const std::string app_path = (exe->parent_path() / kAppModule).string();
  const auto cannot_load = [](const std::string& path) {
    const char* why = dlerror();
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), why ? why : "unknown error");
    return 1;
  };
  void* shell = dlopen(shell_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!shell) return cannot_load(shell_path);
  auto entry = reinterpret_cast<TessalyShellEntry>(dlsym(shell, TESSALY_SHELL_ENTRY_SYMBOL));
  if (!entry) {
    std::fprintf(stderr, "%s has no entry %s\n", shell_path.c_str(), TESSALY_SHELL_ENTRY_SYMBOL);
    return 1;
  }
  const TessalyShellApi* api = entry(TESSALY_SHELL_ABI_VERSION);
  if (!api || api->abi_version != TESSALY_SHELL_ABI_VERSION) {
    std::fprintf(stderr, "%s does not speak the window shell ABI version %u\n", shell_path.c_str(),
                 TESSALY_SHELL_ABI_VERSION);
    return 1;
  }
  void* app = dlopen(app_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!app) return cannot_load(app_path);
  if (!dlsym(app, kAppEntry)) {
    std::fprintf(stderr, "%s has no entry %s\n", app_path.c_str(), kAppEntry);
    return 1;
  }
  return tessaly::core::kModuleCheckPassed;
}

}  // namespace

int main(int argc, char** argv) {
  // The token helper comes first, before any GTK, thread or log: Codex runs it on its hot path.
  if (auto code = tessaly::setup::try_run_token_helper_from_args(argc, argv)) return *code;
  if (argc == 2 && std::strcmp(argv[1], tessaly::core::kModuleCheckSwitch) == 0) {
    // Ended without running the modules' exit handlers, which were never meant to run unstarted.
    const int code = check_modules();
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return run_window_mode(argc, argv);
}
