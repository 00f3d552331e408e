// The module's entry and the one window: GTK start-up, the web view and its settings, the event loop.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "asset_scheme.hpp"
#include "navigation_policy.hpp"
#include "page_bridge.hpp"
#include "page_fonts.hpp"
#include "shell_state.hpp"
#include "single_instance.hpp"

extern const TessalyShellAsset* const tessaly_frontend_assets;
extern const std::size_t tessaly_frontend_assets_count;

namespace tessaly::platform::window_shell {

Shell& shell() {
  static Shell instance;
  return instance;
}

const TessalyShellAsset* find_asset(const std::string& path) {
  for (const TessalyShellAsset& asset : shell().assets)
    if (asset.path && path == asset.path) return &asset;
  return nullptr;
}

bool is_app_address(const char* uri) {
  return uri && g_str_has_prefix(uri, kOrigin) && uri[std::strlen(kOrigin)] == '/';
}

void present_window() {
  Shell& sh = shell();
  if (!sh.window) return;
  GtkWindow* window = GTK_WINDOW(sh.window);
  gtk_window_deiconify(window);
  gtk_widget_show(sh.window);
  gtk_window_present(window);
}

namespace {

void set_error(char* error, size_t size, const std::string& text) {
  if (error && size > 0) std::snprintf(error, size, "%s", text.c_str());
}

std::string text_or(const char* text, const char* fallback) { return text ? text : fallback; }

// With TESSALY_STARTUP_MARKS=1, start-up steps print "tessaly-mark <name> <epoch ms>" on standard
// output, and so do the page's console lines (scripts/bench-first-paint.sh reads both).
bool startup_marks() {
  static const bool on = g_strcmp0(g_getenv("TESSALY_STARTUP_MARKS"), "1") == 0;
  return on;
}

void startup_mark(const char* name) {
  if (!startup_marks()) return;
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::printf("tessaly-mark %s %lld\n", name, static_cast<long long>(now.count()));
  std::fflush(stdout);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) startup_mark("load-committed");
  if (event == WEBKIT_LOAD_FINISHED) startup_mark("load-finished");
}

void set_icon(GtkWindow* window, const std::string& path) {
  const TessalyShellAsset* icon = path.empty() ? nullptr : find_asset(path);
  if (!icon) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, icon->data, icon->size, nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

void install_page_fonts(WebKitUserContentManager* content) {
  const std::string pages = std::string(kOrigin) + "/*";
  const char* allow[] = {pages.c_str(), nullptr};
  const std::string style = page_font_style();
  WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(style.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                            WEBKIT_USER_STYLE_LEVEL_USER, allow, nullptr);
  webkit_user_content_manager_add_style_sheet(content, sheet);
  webkit_user_style_sheet_unref(sheet);
}

WebKitWebView* create_web_view(WebKitWebContext* context) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  install_page_bridge(content);
  install_page_fonts(content);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Composited (GPU) rendering buys this page nothing, and entering it costs the first frames a few
  // hundred milliseconds, most of all without a GPU.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The family the page names first, also for the document before its style sheets apply: the generic
  // default would cost a fontconfig walk of its own (page_fonts.hpp).
  webkit_settings_set_default_font_family(settings, kPageSansFamily);
  if (startup_marks()) {
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  }
  install_navigation_policy(view);
  return view;
}

void on_destroy(GtkWidget*, gpointer) {
  Shell& sh = shell();
  close_page_bridge();
  sh.window = nullptr;
  sh.view = nullptr;
  gtk_main_quit();
}

// GL buys this window nothing: its page is drawn without compositing (create_web_view). Yet GTK sets
// up GLX when it opens the display, in this process and again in the web process, and WebKit sets up
// its DMA-BUF renderer, which together cost a start about 200 ms. `begin` turns both off, unless the
// environment names them already, and only while the display opens and the web view's processes start
// (in the first load), so that no program started later from the window inherits them. The web
// process's fontconfig file (page_fonts.hpp) is named the same way.
class StartOnlyEnvironment {
 public:
  StartOnlyEnvironment(const StartOnlyEnvironment&) = delete;
  StartOnlyEnvironment& operator=(const StartOnlyEnvironment&) = delete;
  StartOnlyEnvironment() {
    set("WEBKIT_DISABLE_DMABUF_RENDERER", "1");  // read when the web view and its processes start
    // Read when a display opens, here and in the web process. The DMA-BUF renderer draws with GTK's
    // GL, so GL stays on where the user turned the renderer on ("0").
    if (g_strcmp0(g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "0") != 0) set("GDK_GL", "disable");
  }
  ~StartOnlyEnvironment() {
    for (auto name = names_.rbegin(); name != names_.rend(); ++name) g_unsetenv(*name);
  }
  // `name` set to `value` for the start, unless the environment names it already.
  void set(const char* name, const char* value) {
    if (g_getenv(name)) return;
    g_setenv(name, value, TRUE);
    names_.push_back(name);
  }

 private:
  std::vector<const char*> names_;
};

// Opens the display and starts the web view's first load: its processes start, and the page loads,
// while the rest of the program starts. `run` does it when it was not done before.
int begin(const char* application_id, const char* content_path, char* error, size_t error_size) {
  Shell& sh = shell();
  if (sh.view) return 0;
  sh.application_id = text_or(application_id, "tessaly");
  sh.content_path = text_or(content_path, "/index.html");
  if (sh.assets.empty())
    sh.assets.assign(tessaly_frontend_assets, tessaly_frontend_assets + tessaly_frontend_assets_count);

  // The program name names the web view's data and cache directories and the window class.
  g_set_prgname(sh.application_id.c_str());
  StartOnlyEnvironment start_only;
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    set_error(error, error_size, std::string("cannot open the display") + (display ? std::string(" ") + display : ""));
    return -1;
  }
  startup_mark("gtk-ready");
  // The web process reads its fontconfig file when it starts, and again if that file changes: it is
  // kept in the instance folder, which outlives the window.
  std::string instance_error;
  const std::string fonts = write_page_font_config(instance_directory(instance_error), TESSALY_FONTCONFIG_SYSTEM_FILE);
  if (!fonts.empty()) start_only.set("FONTCONFIG_FILE", fonts.c_str());

  WebKitWebContext* context = webkit_web_context_get_default();
  register_asset_scheme(context);
  install_download_handler(context);
  sh.view = create_web_view(context);
  g_object_ref_sink(sh.view);  // held until the window takes it
  open_page_bridge(sh.view);
  // The first document goes with the load, not through the scheme (a round trip through this
  // process's main loop, which is still starting): the same bytes the scheme serves at that address.
  std::string address = std::string(kOrigin) + sh.content_path;
  const TessalyShellAsset* page = find_asset(sh.content_path.substr(0, sh.content_path.find_first_of("?#")));
  if (page && std::strcmp(page->mime_type, "text/html") == 0)
    webkit_web_view_load_html(sh.view, std::string(reinterpret_cast<const char*>(page->data), page->size).c_str(),
                              address.c_str());
  else
    webkit_web_view_load_uri(sh.view, address.c_str());
  startup_mark("view-created");
  return 0;
}

int run(const TessalyShellConfig* config, const TessalyShellHost* host, char* error, size_t error_size) {
  Shell& sh = shell();
  if (!config || !host) {
    set_error(error, error_size, "no configuration");
    return -1;
  }
  if (sh.window) {
    set_error(error, error_size, "the window shell is already running");
    return -1;
  }
  const TessalyShellWindow& w = config->window;
  sh.title = text_or(w.title, "");
  sh.icon_path = text_or(w.icon_path, "");
  sh.downloads_dir = text_or(config->downloads_dir, "");
  sh.width = w.width;
  sh.height = w.height;
  sh.min_width = w.min_width;
  sh.min_height = w.min_height;
  sh.developer_tools = config->developer_tools != 0;
  const TessalyShellAsset* assets = config->assets ? config->assets : tessaly_frontend_assets;
  size_t count = config->assets ? config->asset_count : tessaly_frontend_assets_count;
  sh.assets.assign(assets, assets + (assets ? count : 0));
  sh.host = *host;

  g_set_application_name(sh.title.c_str());
  if (!sh.view && begin(w.application_id, w.content_path, error, error_size) != 0) return -1;
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(sh.view), sh.developer_tools ? TRUE : FALSE);

  sh.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(sh.window);
  gtk_window_set_title(window, sh.title.c_str());
  gtk_window_set_default_size(window, sh.width, sh.height);
  GdkGeometry hints{};
  hints.min_width = sh.min_width;
  hints.min_height = sh.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  set_icon(window, sh.icon_path);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(sh.view));
  g_object_unref(sh.view);  // the window holds it now
  g_signal_connect(sh.window, "destroy", G_CALLBACK(on_destroy), nullptr);
  if (startup_marks()) {
    g_signal_connect(sh.window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                       startup_mark("window-mapped");
                       return FALSE;
                     }),
                     nullptr);
  }

  gtk_widget_show_all(sh.window);
  gtk_window_present(window);
  startup_mark("window-shown");

  if (sh.host.setup) sh.host.setup(sh.host.user);
  gtk_main();
  return 0;
}

int claim_instance(const char* dir, char* error, size_t error_size) {
  std::string text;
  const std::string folder = dir ? std::string(dir) : instance_directory(text);
  if (folder.empty()) {
    set_error(error, error_size, text.empty() ? "no instance directory" : text);
    return TESSALY_SHELL_INSTANCE_FOLDER_UNUSABLE;
  }
  int result = claim_single_instance(folder, text);
  set_error(error, error_size, text);
  return result;
}

void reply(uint64_t call, int kind, const char* text, size_t size) { queue_reply(call, kind, text, size); }

void emit(const char* event, const char* payload, size_t size) { queue_event(event, payload, size); }

char* window_address() {
  Shell& sh = shell();
  if (!sh.view) return nullptr;
  const char* uri = webkit_web_view_get_uri(sh.view);
  return uri ? g_strdup(uri) : nullptr;
}

struct ClearRequest {
  TessalyShellDone done;
  void* user;
};

void clear_browsing_data(TessalyShellDone done, void* user) {
  Shell& sh = shell();
  if (!sh.view) {
    if (done) done(user, 0);
    return;
  }
  WebKitWebsiteDataManager* data = webkit_web_view_get_website_data_manager(sh.view);
  webkit_website_data_manager_clear(
      data, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* request = static_cast<ClearRequest*>(data);
        GError* failure = nullptr;
        gboolean ok = webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &failure);
        if (failure) g_error_free(failure);
        if (request->done) request->done(request->user, ok ? 1 : 0);
        delete request;
      },
      new ClearRequest{done, user});
}

void load_address(const char* address) {
  Shell& sh = shell();
  if (sh.view && address) webkit_web_view_load_uri(sh.view, address);
}

void free_text(char* text) { g_free(text); }

const TessalyShellApi kApi = {
    TESSALY_SHELL_ABI_VERSION, claim_instance, run,       reply, emit, window_address,
    clear_browsing_data,       load_address,   free_text, begin,
};

}  // namespace
}  // namespace tessaly::platform::window_shell

extern "C" __attribute__((visibility("default"))) const TessalyShellApi* tessaly_window_shell_entry(
    uint32_t abi_version) {
  return abi_version == TESSALY_SHELL_ABI_VERSION ? &tessaly::platform::window_shell::kApi : nullptr;
}
