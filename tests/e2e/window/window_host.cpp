// The real window (module, bridge, setup hook, single instance) behind a table of stub commands.
// The page drives the checks and reports through the bridge; this process prints the report and
// exits 0 when every check passed.
//
//   window-e2e-host --scenario bridge|frontend|views|dialog_keys|danger_dialog --artifacts <dir>
//                   [--answers <file>]
//
// bridge: the harness page under tests/e2e/window/harness; frontend: the embedded front end,
// whose calls are recorded and refused; views: the embedded front end behind fixed answers (a JSON
// object of command name -> {"value": ...} or {"error": ...}), every view shot at both window sizes
// and the weight of a Chinese heading measured in the window's own pixels; dialog_keys: the same
// front end and answers, a confirmation dialog and Tab and Shift+Tab pressed on the X server;
// danger_dialog: the same, the data removal's confirmation opened by a pointer click, then Tab.
//
// The host makes a temporary HOME (and XDG folders) unless TESSALY_E2E_ROOT names one already, as
// it does for the second start that the hand-over check launches.
#include <gtk/gtk.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/window_mode.hpp"
#include "core/downloads_folder.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"

extern const TessalyShellAsset* const tessaly_e2e_harness;
extern const std::size_t tessaly_e2e_harness_count;

extern char** environ;

bool click_on_screen(int x, int y);  // pointer_click.cpp
bool tab_on_screen(bool shift);      // pointer_click.cpp

namespace {

namespace fs = std::filesystem;
using tessaly::app::Reply;
using tessaly::core::Json;

struct Options {
  std::string scenario = "bridge";
  fs::path answers;        // views: the fixed answers
  bool restarted = false;  // this image came from restart_application
  fs::path artifacts;
  std::string self;
  std::vector<std::string> args;
};

Options& options() {
  static Options o;
  return o;
}

// Runs `work` on the GTK main thread and waits for its result.
template <class F>
auto on_main(F work) -> decltype(work()) {
  using R = decltype(work());
  auto task = new std::packaged_task<R()>(std::move(work));
  auto result = task->get_future();
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* t = static_cast<std::packaged_task<R()>*>(data);
        (*t)();
        delete t;
        return G_SOURCE_REMOVE;
      },
      task);
  return result.get();
}

GtkWindow* app_window() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* it = all; it; it = it->next) {
    auto* w = GTK_WINDOW(it->data);
    if (gtk_window_get_window_type(w) == GTK_WINDOW_TOPLEVEL && g_strcmp0(gtk_window_get_title(w), "Tessaly") == 0)
      found = w;
  }
  g_list_free(all);
  return found;
}

GtkWidget* app_view() {
  GtkWindow* w = app_window();
  return w ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
}

// Polls `probe` on the main thread until it answers true or the limit passes.
bool wait_on_main(const std::function<bool()>& probe, std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (on_main(probe)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void collect_buttons(GtkWidget* widget, std::vector<GtkButton*>& out) {
  if (GTK_IS_BUTTON(widget)) out.push_back(GTK_BUTTON(widget));
  if (GTK_IS_CONTAINER(widget))
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) { collect_buttons(child, *static_cast<std::vector<GtkButton*>*>(data)); },
        &out);
}

GtkFileChooser* open_file_chooser() {
  GList* all = gtk_window_list_toplevels();
  GtkFileChooser* found = nullptr;
  for (GList* it = all; it; it = it->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
      found = GTK_FILE_CHOOSER(it->data);
  g_list_free(all);
  return found;
}

Reply value(const Json& v) { return Reply{Reply::Kind::Value, tessaly::core::to_compact(v)}; }

// The settings the window holds only while its display and web view's processes start.
const char* const kStartOnlySettings[] = {"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", "FONTCONFIG_FILE"};

// Those of them that this process's environment still holds, which any program that the window
// starts would inherit; and, for each web process of the window, those that it started with.
Json start_environment() {
  Json inherited = Json::array();
  for (const char* name : kStartOnlySettings)
    if (std::getenv(name)) inherited.push_back(name);
  Json web = Json::array();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    if (parent != getpid() || stat.substr(open + 1, close - open - 1) != "WebKitWebProces") continue;
    std::ifstream environ_file(entry.path() / "environ", std::ios::binary);
    Json found = Json::object();
    for (std::string line; std::getline(environ_file, line, '\0');)
      for (const char* name : kStartOnlySettings)
        if (line.rfind(std::string(name) + "=", 0) == 0) found[name] = line.substr(std::strlen(name) + 1);
    web.push_back(found);
  }
  return {{"inherited", inherited}, {"webProcesses", web}};
}

// Loopback server the blocked navigations aim at: any request means a navigation got out.
struct EscapeServer {
  httplib::Server server;
  int port = 0;
  std::atomic<int> hits{0};
  std::thread thread;

  void start() {
    server.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content("<p>escaped</p>", "text/html");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    thread.detach();
  }
};

EscapeServer& escape_server() {
  static EscapeServer s;
  return s;
}

// `slow` waits until `release` arrives (or a generous safety limit passes).
struct Latch {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
};

Latch& slow_latch() {
  static Latch l;
  return l;
}

int run_second_start() {
  std::vector<char*> argv;
  std::vector<std::string> args = options().args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, options().self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -2;  // it opened a window of its own instead of handing over
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool wait_for_file(const fs::path& path, const std::string& content) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream got;
      got << in.rdbuf();
      if (got.str() == content) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// True once the window shows more than its blank background.
bool painted(GdkPixbuf* shot) {
  const guchar* pixels = gdk_pixbuf_read_pixels(shot);
  int rowstride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  int width = gdk_pixbuf_get_width(shot), height = gdk_pixbuf_get_height(shot);
  for (int y = 0; y < height; y += 4)
    for (int x = 0; x < width; x += 4)
      if (std::memcmp(pixels + y * rowstride + x * channels, pixels, 3) != 0) return true;
  return false;
}

// The window's picture once it has painted and then stayed the same for a while (the first paint
// under Xvfb takes a moment, and later ones follow the page's last changes); null when it never
// settles. The caller owns it.
GdkPixbuf* settled_picture(std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::string last;
  int unchanged = 0;
  GdkPixbuf* kept = nullptr;
  wait_on_main(
      [&] {
        GtkWindow* w = app_window();
        if (!w) return false;
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
        if (!shot) return false;
        std::string pixels(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(shot)),
                           gdk_pixbuf_get_byte_length(shot));
        unchanged = painted(shot) && pixels == last ? unchanged + 1 : 0;
        last = std::move(pixels);
        if (unchanged < 10) {
          g_object_unref(shot);
          return false;
        }
        kept = shot;
        return true;
      },
      limit);
  return kept;
}

// Saves the settled picture as <artifacts>/<name>.png; answers its path, or "" when it never settled.
std::string screenshot(const std::string& name) {
  fs::create_directories(options().artifacts);
  fs::path path = options().artifacts / (name + ".png");
  GdkPixbuf* shot = settled_picture();
  if (!shot) return "";
  bool saved = gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
  return saved ? path.string() : "";
}

[[noreturn]] void finish(const Json& report) {
  bool ok = report.value("ok", false);
  std::cout << "window checks (" << options().scenario << "):\n";
  for (const auto& item : report.value("results", Json::array())) {
    std::cout << "  " << (item.value("pass", false) ? "PASS " : "FAIL ") << item.value("name", "?");
    if (!item.value("pass", false)) std::cout << ": " << item.value("detail", "");
    std::cout << "\n";
  }
  if (escape_server().hits > 0) {
    std::cout << "  FAIL a blocked navigation reached the loopback server\n";
    ok = false;
  }
  std::cout.flush();
  if (!ok) std::_Exit(1);
  if (options().scenario == "bridge" && !options().restarted) {
    // The restart an installed update asks for: the same process runs the program again, takes
    // the single instance again and serves a fresh page, which reports once more.
    setenv("TESSALY_E2E_RESTARTED", "1", 1);
    std::cout << "restarting\n";
    std::cout.flush();
    auto restarted = tessaly::app::restart_application();
    std::cout << "  FAIL the restart did not happen: " << restarted.error() << "\n";
    std::_Exit(1);
  }
  // Closing the window as the user does must end the program with 0.
  on_main([] {
    if (GtkWindow* w = app_window()) gtk_window_close(w);
    return 0;
  });
  std::this_thread::sleep_for(std::chrono::seconds(120));
  std::cout << "  FAIL closing the window did not end the program\n";
  std::_Exit(1);
}

// Results of the first page, kept while the checks visit a page of another scheme.
struct Stash {
  std::mutex mutex;
  Json results = Json::array();
};

Stash& stash() {
  static Stash s;
  return s;
}

fs::path runtime_dir() {
  return fs::path(std::getenv("HOME")) / "Library" / "Application Support" / "Tessaly" / "runtime";
}

tessaly::core::EventSink*& front_end_events() {
  static tessaly::core::EventSink* sink = nullptr;
  return sink;
}

tessaly::core::EventSink& events_for_front_end() { return *front_end_events(); }

// Whatever the embedded front end asks at start-up is recorded and refused (these stubs do not
// know its commands); the first call starts the end of the check.
Reply front_end_call(const std::string& name) {
  static std::mutex mutex;
  static std::vector<std::string> calls;
  static bool finishing = false;
  std::lock_guard<std::mutex> lock(mutex);
  calls.push_back(name);
  if (!finishing) {
    finishing = true;
    std::thread([] {
      // Shown in the picture if the page lists the progress lines it hears.
      events_for_front_end().emit("installer-log", R"("[OK] 窗口已就绪\n")");
      Json results = Json::array();
      std::string shot = screenshot("window-frontend");
      std::vector<std::string> seen;
      {
        std::lock_guard<std::mutex> lock(mutex);
        seen = calls;
      }
      results.push_back({{"name", "the embedded front end loads its module and calls through the bridge"},
                         {"pass", !seen.empty()},
                         {"detail", "calls: " + Json(seen).dump()}});
      std::ifstream in(runtime_dir() / "last-run-version", std::ios::binary);
      std::stringstream marker;
      marker << in.rdbuf();
      std::string expected = std::string(tessaly::core::build::kVersion) + "\n";
      results.push_back({{"name", "a version change rewrites the last-run marker"},
                         {"pass", marker.str() == expected},
                         {"detail", "marker " + Json(marker.str()).dump()}});
      results.push_back({{"name", "a screenshot of the window is saved"}, {"pass", !shot.empty()}, {"detail", shot}});
      bool ok = true;
      for (const auto& r : results) ok = ok && r["pass"].get<bool>();
      finish({{"ok", ok}, {"results", results}});
    }).detach();
  }
  return Reply{Reply::Kind::ShellError, "`" + name + "` is not served by the window test"};
}

// Runs `script` (an expression) in the page and answers its value as text ("!" and the reason when
// it failed or did not answer within the limit).
std::string evaluate(const std::string& script) {
  using Answer = std::promise<std::string>;
  auto answer = std::make_shared<Answer>();
  auto result = answer->get_future();
  bool started = on_main([&] {
    GtkWidget* view = app_view();
    if (!view || !WEBKIT_IS_WEB_VIEW(view)) return false;
    webkit_web_view_evaluate_javascript(
        WEBKIT_WEB_VIEW(view), script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::shared_ptr<Answer>> held(static_cast<std::shared_ptr<Answer>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
          std::string out;
          if (value) {
            gchar* text = jsc_value_to_string(value);
            out = text ? text : "";
            g_free(text);
            g_object_unref(value);
          } else {
            out = std::string("!") + (error ? error->message : "no value");
            if (error) g_error_free(error);
          }
          (*held)->set_value(out);
        },
        new std::shared_ptr<Answer>(answer));
    return true;
  });
  if (!started) return "!no web view";
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "!no answer";
  return result.get();
}

// Waits (generously: the machine is shared) until `condition` holds in the page.
bool wait_for_page(const std::string& condition, std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (evaluate("Boolean(" + condition + ")") == "true") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The darkness of a rectangle of the picture: the sum over its pixels of 255 minus the luminance.
double ink(GdkPixbuf* shot, int left, int top, int width, int height) {
  const guchar* pixels = gdk_pixbuf_read_pixels(shot);
  int rowstride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  int right = std::min(left + width, gdk_pixbuf_get_width(shot));
  int bottom = std::min(top + height, gdk_pixbuf_get_height(shot));
  double sum = 0;
  for (int y = std::max(top, 0); y < bottom; ++y)
    for (int x = std::max(left, 0); x < right; ++x) {
      const guchar* p = pixels + y * rowstride + x * channels;
      sum += 255.0 - (0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]);
    }
  return sum;
}

// How much ink the page title (Chinese only, a heading at the heading weight) leaves, as shown and
// with the body weight 400: a font without a bold face renders both alike.
Json heading_weight() {
  const std::string box =
      "(() => { const h = document.getElementById('pageTitle'); const r = document.createRange();"
      " r.selectNodeContents(h); const b = r.getBoundingClientRect();"
      " return JSON.stringify({ left: b.left, top: b.top, width: b.width, height: b.height,"
      " weight: getComputedStyle(h).fontWeight, text: h.textContent }); })()";
  auto measure = [&]() -> Json {
    Json rect = tessaly::core::parse_json(evaluate(box)).value_or(Json::object());
    GdkPixbuf* shot = settled_picture();
    if (!shot || !rect.contains("left")) return Json::object();
    int pad = 4;
    double value =
        ink(shot, static_cast<int>(rect["left"].get<double>()) - pad, static_cast<int>(rect["top"].get<double>()) - pad,
            static_cast<int>(rect["width"].get<double>()) + 2 * pad,
            static_cast<int>(rect["height"].get<double>()) + 2 * pad);
    g_object_unref(shot);
    rect["ink"] = value;
    return rect;
  };
  Json shown = measure();
  evaluate("(document.getElementById('pageTitle').style.fontWeight = '400', true)");
  Json regular = measure();
  evaluate("(document.getElementById('pageTitle').style.fontWeight = '', true)");
  return {{"shown", shown}, {"regular", regular}};
}

// The views scenario: once the page has shown the first status, every view at 1280×800 and at the
// smallest window, 820×640, shot from the window itself; the heading weight first.
void drive_views() {
  Json results = Json::array();
  auto check = [&](const std::string& name, bool pass, const std::string& detail) {
    results.push_back({{"name", name}, {"pass", pass}, {"detail", detail}});
  };
  bool ready = wait_for_page(
      "document.documentElement.dataset.shell === 'ready'"
      " && document.getElementById('readinessTitle').textContent === '一切就绪'");
  check("the front end shows the first status", ready,
        evaluate("document.getElementById('readinessTitle').textContent"));
  // Still pictures: no spinning icon or fading toast keeps the window from settling.
  evaluate(
      "(() => { const s = document.createElement('style');"
      " s.textContent = '*, *::before, *::after { animation: none !important; transition: none !important; "
      "caret-color: transparent !important; }';"
      " document.head.append(s); return true; })()");
  on_main([] {
    if (GtkWindow* w = app_window()) gtk_window_resize(w, 1280, 800);
    return 0;
  });
  wait_for_page("innerWidth === 1280 && innerHeight === 800");
  Json weight = heading_weight();
  double bold = weight["shown"].value("ink", 0.0), plain = weight["regular"].value("ink", 0.0);
  check("a Chinese heading renders heavier than the same text at the body weight", plain > 0 && bold > plain * 1.12,
        weight.dump());

  const char* views[] = {"overview", "setup", "invite", "platform", "account", "appearance", "diagnostics"};
  for (auto [width, height] : {std::pair{1280, 800}, std::pair{820, 640}}) {
    on_main([width = width, height = height] {
      if (GtkWindow* w = app_window()) gtk_window_resize(w, width, height);
      return 0;
    });
    std::string size = std::to_string(width) + "x" + std::to_string(height);
    bool resized =
        wait_for_page("innerWidth === " + std::to_string(width) + " && innerHeight === " + std::to_string(height));
    check("the window takes the size " + size, resized, evaluate("innerWidth + 'x' + innerHeight"));
    for (const std::string view : views) {
      evaluate("(document.querySelector('.workspace').scrollTop = 0, document.querySelector('.nav-item[data-view=\"" +
               view + "\"]').click(), true)");
      bool shown =
          wait_for_page("document.querySelector('[data-view-panel=\"" + view + "\"]').classList.contains('active')");
      std::string shot = shown ? screenshot("window-" + view + "-" + size) : "";
      check("the window shows the view " + view + " at " + size, !shot.empty(), shot);
    }
    // The foot of the help view, scrolled under the top bar.
    evaluate("(document.querySelector('.workspace').scrollTop = 1e6, true)");
    std::string foot = screenshot("window-diagnostics-foot-" + size);
    check("the window shows the foot of the help view at " + size, !foot.empty(), foot);
  }
  bool ok = true;
  for (const auto& r : results) ok = ok && r["pass"].get<bool>();
  finish({{"ok", ok}, {"results", results}});
}

// The dialog_keys scenario: the overview's confirmation open, then Tab and Shift+Tab as the X server
// delivers them to the focused window, any number of times from either button: the focus stays on
// the dialog's two buttons.
void drive_dialog_keys() {
  Json results = Json::array();
  auto check = [&](const std::string& name, bool pass, const std::string& detail) {
    results.push_back({{"name", name}, {"pass", pass}, {"detail", detail}});
  };
  const std::string active = "(document.activeElement.id || document.activeElement.tagName)";
  bool ready = wait_for_page(
      "document.documentElement.dataset.shell === 'ready'"
      " && !document.getElementById('restoreConfigButton').classList.contains('hidden')");
  check("the front end shows the overview's restore button", ready, evaluate(active));
  // The window takes the keyboard (the X input focus; no window manager runs here) and gives it
  // to its web view.
  on_main([] {
    GtkWindow* w = app_window();
    if (!w) return false;
    gtk_window_present(w);
    gdk_window_focus(gtk_widget_get_window(GTK_WIDGET(w)), GDK_CURRENT_TIME);
    gtk_widget_grab_focus(app_view());
    return true;
  });
  evaluate(
      "(document.getElementById('restoreConfigButton').focus(), "
      "document.getElementById('restoreConfigButton').click(), true)");
  bool opened = wait_for_page("document.activeElement.id === 'confirmAcceptButton'");
  check("the confirmation opens with the focus on its accept button", opened, evaluate(active));
  struct Press {
    bool shift;
    const char* lands;
  };
  const Press presses[] = {{false, "confirmCancelButton"}, {false, "confirmAcceptButton"},
                           {true, "confirmCancelButton"},  {true, "confirmAcceptButton"},
                           {true, "confirmCancelButton"},  {false, "confirmAcceptButton"},
                           {true, "confirmCancelButton"},  {false, "confirmAcceptButton"}};
  std::string from = "confirmAcceptButton";
  for (const Press& press : presses) {
    std::string name =
        std::string(press.shift ? "Shift+Tab" : "Tab") + " from " + from + " moves the focus to " + press.lands;
    bool sent = on_main([shift = press.shift] { return tab_on_screen(shift); });
    bool landed =
        sent && wait_for_page("document.activeElement.id === '" + std::string(press.lands) +
                                  "' && !document.getElementById('confirmOverlay').classList.contains('hidden')",
                              std::chrono::seconds(30));
    check(name, landed, (sent ? "focus on " : "the key was not sent; focus on ") + evaluate(active));
    if (!landed) break;
    from = press.lands;
  }
  bool ok = true;
  for (const auto& r : results) ok = ok && r["pass"].get<bool>();
  finish({{"ok", ok}, {"results", results}});
}

// The danger_dialog scenario: the help view's 删除数据 pressed with a real pointer click, as a user
// opens the dialog. The dialog opens on 取消, so that an Enter straight after the click deletes
// nothing, and the button with the focus is marked whether the dialog was opened by the pointer or
// the focus moved there by Tab (WebKitGTK draws no :focus-visible for a focus the page gives itself
// after a click).
void drive_danger_dialog() {
  Json results = Json::array();
  auto check = [&](const std::string& name, bool pass, const std::string& detail) {
    results.push_back({{"name", name}, {"pass", pass}, {"detail", detail}});
  };
  const std::string active = "(document.activeElement.id || document.activeElement.tagName)";
  // The focus mark of each button: its outline and shadow as drawn (neither button has either
  // without the focus; the outline's colour follows the text's while there is none, so it is left out).
  const std::string marks =
      "JSON.stringify(['confirmCancelButton', 'confirmAcceptButton'].map((id) => {"
      " const s = getComputedStyle(document.getElementById(id));"
      " return [id, `${s.outlineStyle} ${s.outlineWidth} | ${s.boxShadow}`]; }))";
  auto read_marks = [&] {
    Json pairs = tessaly::core::parse_json(evaluate(marks)).value_or(Json::array());
    std::map<std::string, std::string> out;
    for (const auto& pair : pairs)
      if (pair.is_array() && pair.size() == 2) out[pair[0].get<std::string>()] = pair[1].get<std::string>();
    return out;
  };
  bool ready = wait_for_page("document.documentElement.dataset.shell === 'ready'");
  check("the front end starts", ready, evaluate(active));
  on_main([] {
    GtkWindow* w = app_window();
    if (!w) return false;
    gtk_window_present(w);
    gdk_window_focus(gtk_widget_get_window(GTK_WIDGET(w)), GDK_CURRENT_TIME);
    gtk_widget_grab_focus(app_view());
    return true;
  });
  evaluate("(document.querySelector('.nav-item[data-view=\"diagnostics\"]').click(), true)");
  const std::string button = "document.getElementById('deleteAssistantDataButton')";
  bool offered = wait_for_page(button + " && !" + button + ".disabled && " + button + ".offsetParent !== null");
  check("the help view offers 删除数据", offered, evaluate(button + " ? " + button + ".outerHTML : 'none'"));
  evaluate("(" + button + ".scrollIntoView({ block: 'center' }), true)");
  Json box = tessaly::core::parse_json(
                 evaluate("(() => { const r = " + button +
                          ".getBoundingClientRect(); return JSON.stringify({ x: r.left + r.width / 2, y: r.top + "
                          "r.height / 2 }); })()"))
                 .value_or(Json::object());
  const int x = static_cast<int>(box.value("x", 0.0)), y = static_cast<int>(box.value("y", 0.0));
  bool clicked = on_main([=] {
    GtkWidget* view = app_view();
    if (!view) return false;
    int left = 0, top = 0;
    gdk_window_get_origin(gtk_widget_get_window(view), &left, &top);
    return click_on_screen(left + x, top + y);
  });
  bool opened =
      clicked && wait_for_page(
                     "!document.getElementById('confirmOverlay').classList.contains('hidden')"
                     " && ['confirmCancelButton', 'confirmAcceptButton'].includes(document.activeElement.id)");
  check("a click on 删除数据 opens its confirmation", opened, evaluate(active));
  if (opened) {
    check("the dangerous confirmation opens with the focus on 取消",
          evaluate("document.activeElement.id") == "confirmCancelButton", evaluate(active));
    auto opened_marks = read_marks();
    check("after the click the focused 取消 is marked and the accept button is not",
          opened_marks["confirmCancelButton"] != opened_marks["confirmAcceptButton"], evaluate(marks));
    bool sent = on_main([] { return tab_on_screen(false); });
    bool moved = sent && wait_for_page("document.activeElement.id === 'confirmAcceptButton'", std::chrono::seconds(30));
    check("Tab moves the focus to the accept button", moved, evaluate(active));
    auto tabbed_marks = read_marks();
    check("after Tab the accept button is marked as 取消 was, and 取消 no longer",
          moved && tabbed_marks["confirmAcceptButton"] == opened_marks["confirmCancelButton"] &&
              tabbed_marks["confirmCancelButton"] == opened_marks["confirmAcceptButton"] &&
              tabbed_marks["confirmAcceptButton"] != tabbed_marks["confirmCancelButton"],
          evaluate(marks));
    screenshot("window-danger-dialog-tabbed");
  }
  bool ok = true;
  for (const auto& r : results) ok = ok && r["pass"].get<bool>();
  finish({{"ok", ok}, {"results", results}});
}

// The answers of the views, dialog_keys and danger_dialog scenarios: the table's, and a refusal for
// any other command. The first call starts the drive. The danger_dialog scenario has data that may
// be removed.
Reply views_call(const std::string& name) {
  static const Json answers = [] {
    std::ifstream in(options().answers, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return tessaly::core::parse_json(text.str()).value_or(Json::object());
  }();
  static std::once_flag started;
  std::call_once(started, [] {
    const std::string& scenario = options().scenario;
    std::thread(scenario == "views"           ? drive_views
                : scenario == "danger_dialog" ? drive_danger_dialog
                                              : drive_dialog_keys)
        .detach();
  });
  if (options().scenario == "danger_dialog" && name == "get_lifecycle_status") {
    Json lifecycle = answers.value(name, Json::object()).value("value", Json::object());
    lifecycle["managedConfigPresent"] = false;
    lifecycle["dataRemovalBlocked"] = false;
    return value(lifecycle);
  }
  auto it = answers.find(name);
  if (it == answers.end()) return Reply{Reply::Kind::ShellError, "`" + name + "` is not answered by the window test"};
  if (it->contains("error")) return Reply{Reply::Kind::Rejection, tessaly::core::to_compact((*it)["error"])};
  return value(it->value("value", Json(nullptr)));
}

// The stub commands. Each runs on its own thread, as the command surface runs bodies on its pool.
Reply run_stub(const std::string& name, const std::string& args_json) {
  Json args = tessaly::core::parse_json(args_json).value_or(Json::object());
  if (name == "config") {
    return value({{"escapeUrl", "http://127.0.0.1:" + std::to_string(escape_server().port) + "/escape"},
                  {"scenario", options().scenario},
                  {"restarted", options().restarted}});
  }
  if (name == "progress") {
    std::cerr << "check: " << args.value("name", "") << std::endl;
    return value(true);
  }
  if (name == "value") return value({{"answer", 42}, {"text", "值"}});
  if (name == "envelope") {
    return Reply{Reply::Kind::Rejection,
                 R"({"schemaVersion":1,"code":"ROUTER_TIMEOUT","stage":"model_discovery","title":"连接超时",)"
                 R"("message":"模型服务没有及时响应","recoverable":true,"suggestedAction":"retry",)"
                 R"("supportId":"TY-1-ABCDEF12","technical":{"detail":"timed out"}})"};
  }
  if (name == "text_rejection") return Reply{Reply::Kind::Rejection, R"("plain rejection")"};
  if (name == "echo") return value({{"args", args}});
  if (name == "echo_size") {
    std::string blob = args.value("blob", "");
    return value(
        {{"argumentBytes", args_json.size()}, {"blobBytes", blob.size()}, {"sha256", tessaly::core::sha256_hex(blob)}});
  }
  if (name == "big") {
    std::string data;
    data.reserve(5 << 20);
    for (int i = 0; data.size() < (5u << 20); ++i) data += "chunk " + std::to_string(i) + " 数据 \"q\" \\ \n";
    return value({{"data", data}, {"bytes", data.size()}, {"sha256", tessaly::core::sha256_hex(data)}});
  }
  if (name == "slow") {
    std::unique_lock<std::mutex> lock(slow_latch().mutex);
    bool released = slow_latch().cv.wait_for(lock, std::chrono::seconds(60), [] { return slow_latch().open; });
    return value({{"released", released}});
  }
  if (name == "release") {
    {
      std::lock_guard<std::mutex> lock(slow_latch().mutex);
      slow_latch().open = true;
    }
    slow_latch().cv.notify_all();
    return value(true);
  }
  if (name == "clipboard_text") {
    std::string text = on_main([] {
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      gchar* t = gtk_clipboard_wait_for_text(clipboard);
      std::string out = t ? t : "";
      g_free(t);
      return out;
    });
    return value(text);
  }
  if (name == "hide_window") {
    on_main([] {
      if (GtkWindow* w = app_window()) gtk_widget_hide(GTK_WIDGET(w));
      return 0;
    });
    return value(true);
  }
  if (name == "window_state") {
    Json state = on_main([] {
      GtkWindow* w = app_window();
      if (!w) return Json(nullptr);
      int width = 0, height = 0;
      gtk_window_get_size(w, &width, &height);
      return Json{{"visible", gtk_widget_get_visible(GTK_WIDGET(w)) != 0}, {"width", width}, {"height", height}};
    });
    return value(state);
  }
  if (name == "resize_window") {
    int width = args.value("width", 0), height = args.value("height", 0);
    on_main([=] {
      if (GtkWindow* w = app_window()) gtk_window_resize(w, width, height);
      return 0;
    });
    return value(true);
  }
  if (name == "click") {
    // A real pointer click through the X server, so that the page acts inside a user gesture.
    int x = static_cast<int>(args.value("x", 0.0)), y = static_cast<int>(args.value("y", 0.0));
    bool clicked = on_main([=] {
      GtkWidget* view = app_view();
      if (!view) return false;
      int left = 0, top = 0;
      gdk_window_get_origin(gtk_widget_get_window(view), &left, &top);
      return click_on_screen(left + x, top + y);
    });
    return value(clicked);
  }
  if (name == "accept_confirm") {
    // Presses OK in the web view's own confirmation box once it shows.
    bool pressed = wait_on_main([] {
      std::vector<GtkButton*> buttons;
      if (GtkWidget* view = app_view()) collect_buttons(view, buttons);
      for (GtkButton* button : buttons) {
        const char* label = gtk_button_get_label(button);
        if (label && std::string(label).find("OK") != std::string::npos && gtk_widget_get_mapped(GTK_WIDGET(button))) {
          gtk_button_clicked(button);
          return true;
        }
      }
      return false;
    });
    return value(pressed);
  }
  if (name == "choose_file") {
    // Picks a file in the chooser that <input type=file> opened.
    fs::path file = fs::path(std::getenv("HOME")) / "Documents" / args.value("name", "chosen.txt");
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << args.value("content", "");
    bool shown = wait_on_main([] { return open_file_chooser() != nullptr; });
    bool selected = shown && wait_on_main([&] {
                      GtkFileChooser* chooser = open_file_chooser();
                      if (!chooser) return false;
                      gchar* current = gtk_file_chooser_get_filename(chooser);
                      bool match = current && file == current;
                      g_free(current);
                      if (!match) gtk_file_chooser_set_filename(chooser, file.c_str());
                      return match;
                    });
    if (selected)
      on_main([] {
        if (GtkFileChooser* chooser = open_file_chooser())
          gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
        return 0;
      });
    return value({{"shown", shown}, {"selected", selected}});
  }
  if (name == "second_start") {
    int code = run_second_start();
    if (code != 0) {
      // No hand-over: show the window again so that the page can report the failure.
      on_main([] {
        if (GtkWindow* w = app_window()) gtk_widget_show(GTK_WIDGET(w));
        return 0;
      });
    }
    return value({{"exitCode", code}});
  }
  if (name == "await_download") {
    auto folder = tessaly::core::downloads_folder();
    if (!folder) return value({{"found", false}, {"folder", ""}});
    fs::path path = *folder / args.value("name", "");
    return value({{"found", wait_for_file(path, args.value("content", ""))}, {"folder", folder->string()}});
  }
  if (name == "escape_hits") return value(escape_server().hits.load());
  if (name == "start_environment") return value(start_environment());
  if (name == "stash") {
    std::lock_guard<std::mutex> lock(stash().mutex);
    stash().results = args.value("results", Json::array());
    return value(true);
  }
  if (name == "unstash") {
    std::lock_guard<std::mutex> lock(stash().mutex);
    return value(stash().results);
  }
  if (name == "screenshot") return value(screenshot(args.value("name", "window")));
  if (name == "report") finish(args);
  if (options().scenario == "frontend") return front_end_call(name);
  if (options().scenario == "views" || options().scenario == "dialog_keys" || options().scenario == "danger_dialog")
    return views_call(name);
  return Reply{Reply::Kind::ShellError, "unknown command `" + name + "`"};
}

class StubCommands final : public tessaly::app::PageCommands {
 public:
  explicit StubCommands(tessaly::core::EventSink& events) : events_(events) { front_end_events() = &events; }

  void invoke(std::string name, std::string args_json, std::function<void(Reply)> done) override {
    if (name == "throws") throw std::runtime_error("stub failure before the body started");
    if (name == "drops") return;  // `done` is dropped unanswered
    if (name == "twice") {
      done(value(1));
      done(value(2));
      return;
    }
    if (name == "emit") {
      // Events first, then the answer: the page must have them all when the answer arrives.
      Json payloads = tessaly::core::parse_json(args_json).value_or(Json::object()).value("payloads", Json::array());
      std::string event = tessaly::core::parse_json(args_json).value_or(Json::object()).value("event", "e2e-event");
      std::thread([this, payloads, event, done = std::move(done)] {
        for (const auto& text : payloads) events_.emit(event, text.get<std::string>());
        done(value(payloads.size()));
      }).detach();
      return;
    }
    std::thread([name = std::move(name), args_json = std::move(args_json), done = std::move(done)] {
      done(run_stub(name, args_json));
    }).detach();
  }

 private:
  tessaly::core::EventSink& events_;
};

// A fresh HOME and XDG folders under the system's temporary folder, kept for a second start.
void isolate_environment() {
  const char* existing = std::getenv("TESSALY_E2E_ROOT");
  fs::path root;
  if (existing && *existing) {
    root = existing;
  } else {
    char pattern[] = "/tmp/tessaly-window-e2e-XXXXXX";
    if (!mkdtemp(pattern)) {
      std::perror("mkdtemp");
      std::exit(2);
    }
    root = pattern;
    setenv("TESSALY_E2E_ROOT", root.c_str(), 1);
  }
  fs::path home = root / "home";
  fs::create_directories(home / ".config");
  setenv("HOME", home.c_str(), 1);
  unsetenv("USERPROFILE");
  for (const char* name : kStartOnlySettings) unsetenv(name);  // the window's own choice is checked
  unsetenv("FONTCONFIG_PATH");
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);  // the file chooser saves its settings; no dconf here
  // The download folder as `xdg-user-dir DOWNLOAD` would name it.
  std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
}

// The bridge and views checks need a page that is not reloaded under them: the marker says this
// version. The front-end start sees an older one, so its first start clears the data and reloads.
void write_last_run_marker(const std::string& scenario) {
  fs::path runtime = runtime_dir();
  fs::create_directories(runtime);
  if (fs::exists(runtime / "last-run-version")) return;  // a second start keeps what the first left
  std::ofstream(runtime / "last-run-version")
      << (scenario == "frontend" ? std::string("0.9.15") : std::string(tessaly::core::build::kVersion)) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  Options& o = options();
  o.self = fs::canonical("/proc/self/exe").string();
  o.args.assign(argv, argv + argc);
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--scenario") o.scenario = argv[i + 1];
    if (key == "--artifacts") o.artifacts = argv[i + 1];
    if (key == "--answers") o.answers = argv[i + 1];
  }
  o.restarted = std::getenv("TESSALY_E2E_RESTARTED") != nullptr;
  if (o.artifacts.empty()) o.artifacts = fs::temp_directory_path() / "tessaly-window-artifacts";
  isolate_environment();
  write_last_run_marker(o.scenario);
  escape_server().start();

  // The page must report within this; a hang is a failure, never a pass.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(420));
    std::cout << "FAIL the page never reported\n";
    std::cout.flush();
    std::_Exit(2);
  }).detach();

  tessaly::app::WindowModeParts parts;
  parts.make_commands = [](tessaly::core::EventSink& events) -> std::unique_ptr<tessaly::app::PageCommands> {
    return std::make_unique<StubCommands>(events);
  };
  if (o.scenario == "bridge") {
    parts.assets = tessaly_e2e_harness;
    parts.asset_count = tessaly_e2e_harness_count;
  }
  int code = tessaly::app::run_window(argc, argv, parts);
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(code);  // the loopback server and detached stubs are not torn down
}
