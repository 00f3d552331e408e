#pragma once

// Window mode: the window branch of the process entry, the clearing of the web view's data after a
// version change, and the restart.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_surface.hpp"
#include "core/build_config.hpp"
#include "core/event_sink.hpp"
#include "core/result.hpp"
#include "platform/window_shell.hpp"

namespace tessaly::app {

// What answers the page's invocations: `done` exactly once, from any thread.
class PageCommands {
 public:
  virtual ~PageCommands() = default;
  virtual void invoke(std::string name, std::string args_json, std::function<void(Reply)> done) = 0;
};

struct WindowModeParts {
  // Builds the commands once the page's event sink exists; the sink outlives them.
  std::function<std::unique_ptr<PageCommands>(core::EventSink&)> make_commands;
  // The served files; none means the front end embedded in the window module.
  const TessalyShellAsset* assets = nullptr;
  std::size_t asset_count = 0;
};

// The window branch of the process entry. In order: open the window module beside the executable,
// claim the single instance (a later start hands over to the running one and ends with 0), create
// the commands, build the application context on its 8 MiB thread, and run the window with the
// setup hook. A failure of the context or of the shell prints its line and returns 101. When the
// window closes the process ends at once with 0: commands still running are cut off as by a crash,
// which the configuration transactions recover from.
int run_window(int argc, char** argv, const WindowModeParts& parts);

// The program's window mode: the command surface behind the embedded front end. Inline, so that
// only the program's entry links the command surface.
inline int run_window_mode(int argc, char** argv) {
  class Surface final : public PageCommands {
   public:
    explicit Surface(core::EventSink& events) : surface_(events) {}
    void invoke(std::string name, std::string args_json, std::function<void(Reply)> done) override {
      surface_.invoke(std::move(name), std::move(args_json), std::move(done));
      // Once the page asks its first question (its start is done), the CLI is asked again.
      std::call_once(recheck_, [this] { surface_.recheck_codex_cli(); });
    }

   private:
    CommandSurface surface_;
    std::once_flag recheck_;
  };
  WindowModeParts parts;
  parts.make_commands = [](core::EventSink& events) -> std::unique_ptr<PageCommands> {
    return std::make_unique<Surface>(events);
  };
  return run_window(argc, argv, parts);
}

// The web view window "main" as the start-up's version step uses it.
class BrowsingDataWindow {
 public:
  virtual ~BrowsingDataWindow() = default;
  virtual std::optional<std::string> address() = 0;
  // `done(cleared)` runs later, on the main thread.
  virtual void clear_browsing_data(std::function<void(bool cleared)> done) = 0;
  virtual void load(const std::string& address) = 0;
};

// True when the version file is missing, unreadable, not UTF-8, or its content trimmed of Unicode
// white space is not exactly `running`.
bool last_run_version_changed(const std::filesystem::path& file, std::string_view running);

// After a version change (`last-run-version` in the runtime directory): clears the window's
// browsing data, loads its address again once that succeeded, and writes `running` and a line
// feed into the file, also when the window is missing or clearing fails. Every failure is
// swallowed; without a home directory nothing happens. `main_window` must outlive the clearing.
void clear_webview_cache_on_version_change(BrowsingDataWindow* main_window,
                                           std::string_view running = core::build::kVersion);

// Starts the program again in this process (execv of the executable this start ran, with its
// arguments). Returns only when that fails.
core::Status restart_application();

}  // namespace tessaly::app
