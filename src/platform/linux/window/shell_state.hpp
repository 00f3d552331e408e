#pragma once

// The window shell's state in the process, and the origin its pages are served from.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "platform/window_shell.hpp"

namespace tessaly::platform::window_shell {

// The scheme and host the application's pages are served from.
inline constexpr const char* kScheme = "tessaly";
inline constexpr const char* kOrigin = "tessaly://app";

// The one shell of the process. Touched on the main thread only, except where a member says so.
struct Shell {
  // Copied from the host's configuration when `run` starts.
  std::string application_id;
  std::string title;
  std::string content_path;
  std::string icon_path;
  std::string downloads_dir;
  int width = 0, height = 0, min_width = 0, min_height = 0;
  bool developer_tools = false;
  std::vector<TessalyShellAsset> assets;
  TessalyShellHost host{};

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

Shell& shell();

// The served file at `path`, or null.
const TessalyShellAsset* find_asset(const std::string& path);

// True for an address of the application's own pages: tessaly://app/...
bool is_app_address(const char* uri);

// Unminimises, shows and focuses the window, when there is one. Each step is tried on its own.
void present_window();

}  // namespace tessaly::platform::window_shell
