/*
 * Runs the program with a window supplied by a module that is loaded at run time through a C
 * interface. The start goes in a fixed order: load the module, claim the single instance, make the
 * commands, build the context, then hand control to the module's event loop. From there the module
 * calls back for setup and for each page call, and answers and events return through the same
 * interface. The start line is saved first, because the restart given to the update host in the
 * setup hook depends on it.
 */
#include "app/window_mode.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "app/application_context.hpp"
#include "app/update_host.hpp"
#include "core/downloads_folder.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "files/atomic_write.hpp"
#include "files/file_ops.hpp"
#include "updater/package_install.hpp"
#include "updater/release_client.hpp"
#include "updater/updater_state.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace tessaly::app {

namespace fs = std::filesystem;

namespace {

// The status for failures reported through fail; the two instance errors in run_window exit with 1
// instead.
constexpr int kFailureExit = 101;
// Lies in the runtime directory and holds the version that ran last, followed by a newline.
constexpr const char* kVersionFile = "last-run-version";
// The file holds one version number.
constexpr std::size_t kVersionFileCap = 4096;

// The executable and arguments of this start, kept for a restart.
struct StartLine {
  // Stays empty when the path could not be found; restart_application then looks it up again.
  std::string executable;
  std::vector<std::string> args;
};

// One object for the process, filled by run_window and read by restart_application.
StartLine& start_line() {
  static StartLine line;
  return line;
}

// With TESSALY_STARTUP_MARKS=1, "tessaly-mark <name> <epoch ms>" on standard output for each
// start-up step (scripts/bench-first-paint.sh).
void startup_mark(const char* name) {
  // Read once, at the first mark; a later change of the variable has no effect.
  static const bool on = [] {
    const char* value = std::getenv("TESSALY_STARTUP_MARKS");
    return value && std::string_view(value) == "1";
  }();
  if (!on) return;
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::printf("tessaly-mark %s %lld\n", name, static_cast<long long>(now.count()));
  std::fflush(stdout);
}

// Returns the exit status so that a caller can report and leave in one statement.
int fail(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  return kFailureExit;
}

// Answers one page call exactly once: the first answer wins, and a call whose every copy of `done`
// is dropped unanswered is refused rather than left pending.
class CallAnswer {
 public:
  CallAnswer(const TessalyShellApi* api, std::uint64_t call) : api_(api), call_(call) {}
  // Does nothing when an answer has gone out already, since send lets only the first one through.
  ~CallAnswer() { send(TESSALY_SHELL_REPLY_REFUSAL, "the command ended without an answer"); }
  CallAnswer(const CallAnswer&) = delete;
  CallAnswer& operator=(const CallAnswer&) = delete;

  void operator()(const Reply& reply) {
    switch (reply.kind) {
      case Reply::Kind::Value: return send(TESSALY_SHELL_REPLY_VALUE, reply.json);
      case Reply::Kind::Rejection: return send(TESSALY_SHELL_REPLY_REJECTION, reply.json);
      case Reply::Kind::ShellError: return send(TESSALY_SHELL_REPLY_REFUSAL, reply.json);
    }
    // Reached only by a kind that none of the cases names; the page still gets an answer.
    send(TESSALY_SHELL_REPLY_REFUSAL, "the command gave an unknown kind of answer");
  }

 private:
  void send(int kind, std::string_view text) {
    // The exchange tests and sets in one step, so of two threads answering at once only one
    // reaches the shell.
    if (answered_.exchange(true)) return;
    api_->reply(call_, kind, text.data(), text.size());
  }

  const TessalyShellApi* api_;
  std::uint64_t call_;
  std::atomic<bool> answered_{false};
};

// Events for the page, delivered by the shell in the order they are emitted.
class ShellEvents final : public core::EventSink {
 public:
  explicit ShellEvents(const TessalyShellApi* api) : api_(api) {}
  void emit(std::string_view event, std::string_view payload_json) override {
    // A string_view need not end in a zero byte, but the shell takes the name as a C string; the
    // payload goes with its size and needs no copy.
    std::string name(event);
    api_->emit(name.c_str(), payload_json.data(), payload_json.size());
  }

 private:
  const TessalyShellApi* api_;
};

// Adapts the shell's C calls to the interface that the cache clearing works with.
class ShellWindow final : public BrowsingDataWindow {
 public:
  explicit ShellWindow(const TessalyShellApi* api) : api_(api) {}

  std::optional<std::string> address() override {
    char* text = api_->window_address();
    if (!text) return std::nullopt;
    std::string out(text);
    // The text came from the module, so it goes back to the module to be freed, after it has been
    // copied.
    api_->free_text(text);
    return out;
  }

  void clear_browsing_data(std::function<void(bool)> done) override {
    // The C callback carries just one pointer, so the function is moved to the heap and travels as
    // that pointer until the callback takes it back.
    auto* pending = new std::function<void(bool)>(std::move(done));
    api_->clear_browsing_data(
        [](void* user, int ok) {
          // Takes ownership at once, so the function is freed on every way out. The shell must
          // therefore call back at most once for each request.
          std::unique_ptr<std::function<void(bool)>> callback(static_cast<std::function<void(bool)>*>(user));
          if (*callback) (*callback)(ok != 0);
        },
        pending);
  }

  void load(const std::string& address) override { api_->load_address(address.c_str()); }

 private:
  const TessalyShellApi* api_;
};

// What the C callbacks get back as their user pointer. It lives in run_window's frame, which stays
// in place while the event loop runs.
struct Host {
  const TessalyShellApi* api = nullptr;
  PageCommands* commands = nullptr;
  ShellWindow window;  // outlives the clearing that the setup hook starts
};

// Called by the shell for each page call. Name and arguments are copied into strings, so the
// command does not depend on the shell's buffers after this returns. No exception may leave here,
// since the caller is on the other side of a C interface.
void on_invoke(void* user, std::uint64_t call, const char* name, std::size_t name_size, const char* args,
               std::size_t args_size) {
  auto* host = static_cast<Host*>(user);
  // Shared between this function and the callback, so the call stays open while either still holds
  // it. If invoke answers and then throws, the second answer is dropped.
  auto answer = std::make_shared<CallAnswer>(host->api, call);
  try {
    host->commands->invoke(std::string(name, name_size), std::string(args, args_size),
                           [answer](Reply reply) { (*answer)(reply); });
  } catch (const std::exception& ex) {
    (*answer)(Reply{Reply::Kind::ShellError, std::string("the command could not start: ") + ex.what()});
  } catch (...) {
    (*answer)(Reply{Reply::Kind::ShellError, "the command could not start"});
  }
}

// Runs on the main thread once the window exists.
void on_setup(void* user) {
  auto* host = static_cast<Host*>(user);
  // Passes the address of the window inside Host, because the clearing may finish after this
  // function has returned.
  clear_webview_cache_on_version_change(&host->window);
  // Self-update: the state from the build's settings, the shell's updater, the restart.
  auto update = std::make_shared<updater::TessalyUpdaterState>(updater::compiled_update_settings(),
                                                               updater::shell_app_data_dir());
  // The shell's updater is registered only when the build has update settings. If that fails, the
  // state is still installed but marked unconfigured, so the update commands find a state and not
  // a null pointer.
  if (update->config())
    if (auto registered = updater::register_shell_updater(); !registered.ok())
      update->mark_unconfigured("updater 插件初始化失败: " + registered.error());
  install_update_host({std::move(update), [] { return restart_application(); }});
}

// Returns null with error filled in on failure. A loaded module is not closed again, so the
// returned table stays valid for the rest of the process.
const TessalyShellApi* open_window_module(const fs::path& path, std::string& error) {
  // RTLD_NOW resolves the symbols here, so a module with a missing symbol fails at the start and
  // not in the middle of a call.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = dlerror();
    error = "cannot load the window module " + path.string() + ": " + (why ? why : "unknown error");
    return nullptr;
  }
  auto entry = reinterpret_cast<TessalyShellEntry>(dlsym(module, TESSALY_SHELL_ENTRY_SYMBOL));
  // The module is told which interface version this program speaks; a missing entry point and a
  // null answer are both treated as a misfit.
  const TessalyShellApi* api = entry ? entry(TESSALY_SHELL_ABI_VERSION) : nullptr;
  if (!api) error = "the window module " + path.string() + " does not fit this program";
  return api;
}

}  // namespace

// True also when there is no usable record, so a first start counts as a change.
bool last_run_version_changed(const fs::path& file, std::string_view running) {
  std::string content;
  // Unreadable (missing, a folder, a FIFO, too large) or not text.
  if (files::read_file(file, content, kVersionFileCap) != 0 || !core::is_valid_utf8(content)) return true;
  // Trimmed because the file is written with a newline: "1.2.0\n" matches a running version of
  // 1.2.0.
  return core::trim_view(content) != running;
}

// Clears the window's browsing data and records the running version, but only when the recorded
// one differs. A null window skips the clearing and still updates the record.
void clear_webview_cache_on_version_change(BrowsingDataWindow* main_window, std::string_view running) {
  auto paths = core::resolve_paths();
  // Without a runtime directory there is nothing to compare with, so nothing is cleared.
  if (!paths) return;
  const fs::path file = paths->runtime / kVersionFile;
  if (!last_run_version_changed(file, running)) return;

  if (main_window) {
    // Read before the clearing starts, so that the same page can be loaded again afterwards.
    // Nothing is loaded when the clearing failed or the address was unknown.
    std::optional<std::string> address = main_window->address();
    main_window->clear_browsing_data([main_window, address](bool cleared) {
      if (cleared && address) main_window->load(*address);
    });
  }
  // Whatever lies there (a link included) is replaced; what a link points at is left alone.
  files::AtomicWriteOptions replace_link;
  // With links followed, the write would go to the file that the link points at.
  replace_link.follow_link = false;
  (void)files::atomic_write(file, std::string(running) + "\n", replace_link);
}

// Replaces the process image with a new start of the same program, using the saved arguments. It
// returns only on failure, and then with an error.
core::Status restart_application() {
  const StartLine& line = start_line();
  std::string executable = line.executable;
  if (executable.empty()) {
    auto exe = core::current_executable_path();
    if (!exe) return core::err("restart: the running executable is unknown");
    executable = exe->string();
  }
  std::vector<char*> argv;
  // A copy, since execv wants pointers to mutable characters; it must outlive argv, which points
  // into it. With no saved arguments the executable's path alone serves as the first one.
  std::vector<std::string> args = line.args.empty() ? std::vector<std::string>{executable} : line.args;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Buffered output would be lost with the old process image, so it is written out first.
  std::fflush(nullptr);
  // Marked and not closed, so that after a failed execv the program goes on with its descriptors
  // open.
  updater::mark_descriptors_close_on_exec();
  execv(executable.c_str(), argv.data());
  return core::err("restart: " + std::error_code(errno, std::generic_category()).message());
}

// Gives 0 when another instance has taken over the start, 1 for an instance error and 101 for
// other failures. After a normal run it ends the process itself and does not return.
int run_window(int argc, char** argv, const WindowModeParts& parts) {
  startup_mark("app-entry");
  StartLine& line = start_line();
  line.args.assign(argv, argv + argc);
  auto executable = core::current_executable_path();
  if (executable) line.executable = executable->string();

  // 1. The window shell.
  if (!executable) return fail("error while running Tessaly app: the running executable is unknown");
  std::string error;
  // The module is looked for beside the executable, not in the working directory, which is why an
  // unknown executable path ends the start above.
  const TessalyShellApi* api = open_window_module(executable->parent_path() / TESSALY_SHELL_MODULE_NAME, error);
  if (!api) return fail("error while running Tessaly app: " + error);
  startup_mark("window-module");

  // 2. One instance per user, in the user's instance folder (outside the program's data).
  {
    char text[512] = {};
    // Claimed before commands and context are made, so a start that is handed over leaves without
    // building either.
    int claimed = api->claim_instance(nullptr, text, sizeof text);
    if (claimed == TESSALY_SHELL_INSTANCE_HANDED_OVER) return 0;
    if (claimed == TESSALY_SHELL_INSTANCE_FOLDER_UNUSABLE) {
      std::fprintf(stderr, "Tessaly could not start: its instance folder is unusable: %s\n", text);
      return 1;
    }
    if (claimed == TESSALY_SHELL_INSTANCE_FAILED) {
      std::fprintf(stderr, "Tessaly is already running, but its window could not be shown: %s\n", text);
      return 1;
    }
    // The claim holds here; a text only warns that later starts cannot reach this window, and the
    // start goes on.
    if (text[0]) std::fprintf(stderr, "Tessaly: later starts cannot reach this window: %s\n", text);
  }

  // 3 and 4. The setup hook and the commands.
  ShellEvents events(api);
  // The commands are made with a reference to events, which is declared first and so outlives
  // them.
  std::unique_ptr<PageCommands> commands = parts.make_commands ? parts.make_commands(events) : nullptr;
  if (!commands) return fail("error while running Tessaly app: no commands");
  startup_mark("commands");
  Host host{api, commands.get(), ShellWindow(api)};

  // 5. The application context, on its own thread.
  auto context = build_application_context();
  if (!context) return fail(context.error());
  startup_mark("context");

  // 6. The window, then the setup hook, then the event loop.
  auto downloads = core::downloads_folder();
  // A missing downloads folder does not stop the start: the shell is given an empty string.
  std::string downloads_dir = downloads ? downloads->string() : "";
  const WindowSettings& w = context->window;
  // These strings own the zero-terminated text that config points into, so they must stay in scope
  // until run has returned.
  std::string application_id(context->product.bundle_identifier), title(w.title), content(w.content_path),
      icon(w.icon_path);
  TessalyShellConfig config{};
  config.window = TessalyShellWindow{application_id.c_str(), title.c_str(),   w.width,     w.height, w.min_width,
                                     w.min_height,           content.c_str(), icon.c_str()};
  config.assets = parts.assets;
  config.asset_count = parts.asset_count;
  config.downloads_dir = downloads_dir.c_str();
  config.developer_tools = w.developer_tools ? 1 : 0;
  TessalyShellHost shell_host{&host, on_invoke, on_setup};

  char text[1024] = {};
  // Blocks for the life of the window; on_setup and on_invoke are called from within it.
  if (api->run(&config, &shell_host, text, sizeof text) != 0)
    return fail(std::string("error while running Tessaly app: ") + text);

  // _Exit does not flush the standard streams, so it has to happen here.
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // _Exit skips the leak check that a sanitizer build makes at exit: make it here.
  __lsan_do_leak_check();
#endif
  // Ends the process without running destructors of locals or statics, so a task still at work on
  // another thread does not see them destroyed under it.
  std::_Exit(0);
}

}  // namespace tessaly::app
