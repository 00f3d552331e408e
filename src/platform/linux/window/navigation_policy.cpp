/*
 * Limits the web view to the application's own pages and their blobs, and gives each download a
 * free path in the configured folder. The policy handler settles new-window and navigation
 * decisions itself and leaves responses to WebKit. A download passes from the context's signal to
 * a per-download handler, which cleans the suggested name, looks for an unused path and hands
 * WebKit a file URI, or cancels.
 */
#include "navigation_policy.hpp"

#include <glib/gstdio.h>

#include <string>

#include "shell_state.hpp"

namespace tessaly::platform::window_shell {
namespace {

// The application's pages and the blobs they made (downloads, previews).
bool navigation_allowed(const char* uri) {
  if (!uri) return false;
  if (is_app_address(uri)) return true;
  return g_str_has_prefix(uri, "blob:") && is_app_address(uri + 5);
}

// Returning TRUE ends the signal, so a decision must have been used or ignored by then; FALSE lets
// WebKit decide.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;  // responses: WebKit's default
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  if (navigation_allowed(webkit_uri_request_get_uri(request))) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// A bare file name: no folders, no leading dots, never empty.
std::string safe_file_name(const char* suggested) {
  gchar* base = g_path_get_basename(suggested && *suggested ? suggested : "download");
  std::string name(base);
  g_free(base);
  std::string out;
  // The cast keeps UTF-8 bytes, negative where char is signed, from counting as control
  // characters. A suggestion of "/" has "/" as its base name and becomes "_"; ".." loses both dots
  // below and becomes "download".
  for (char c : name) out += (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
  while (!out.empty() && out.front() == '.') out.erase(out.begin());
  if (out.empty()) out = "download";
  return out;
}

// "name.ext", else "name (1).ext", "name (2).ext", ...
std::string free_path(const std::string& dir, const std::string& name) {
  std::string stem = name, ext;
  // Only the last dot splits the name: "a.tar.gz" gives "a.tar (1).gz".
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 0;; ++n) {
    std::string candidate = n == 0 ? name : stem + " (" + std::to_string(n) + ")" + ext;
    gchar* path = g_build_filename(dir.c_str(), candidate.c_str(), nullptr);
    std::string out(path);
    g_free(path);
    if (!g_file_test(out.c_str(), G_FILE_TEST_EXISTS) || n >= 10000) return out;
  }
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  const std::string& dir = shell().downloads_dir;
  if (dir.empty()) {
    webkit_download_cancel(download);
    return TRUE;
  }
  g_mkdir_with_parents(dir.c_str(), 0755);
  std::string path = free_path(dir, safe_file_name(suggested));
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // A file may appear after free_path looked, or its search may end on a taken name; the download
  // then fails rather than replace that file.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

// No second window, whatever asks for it.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace

void install_navigation_policy(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
}

void install_download_handler(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace tessaly::platform::window_shell
