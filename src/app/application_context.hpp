#pragma once

// The compiled-in description of the program that the window shell starts with: the product, its one
// window and the updater section.

#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/semantic_version.hpp"

namespace tessaly::app {

// The compiled-in description of the program the window shell starts with. It is fixed at build
// time and read-only once built; there is no settings file.
struct ProductIdentity {
  std::string_view name;               // also the window title and the name in the page's sidebar
  std::string_view executable_name;    // inside the application bundle
  std::string_view version;            // the one version of the whole program (a semantic version)
  std::string_view bundle_identifier;  // also names the web view's data folders on this platform
  std::string_view description;
  std::vector<std::string_view> authors;
};

// The one window. Every other option is the shell's default: resizable, maximisable, minimisable,
// closable, decorated with the system's title bar, placed by the system, visible and focused at
// start, following the system appearance, files may be dropped onto the page, no private browsing.
struct WindowSettings {
  std::string_view label;  // the single-instance hand-over and the setup hook look it up by this
  std::string_view title;
  std::string_view content_path;  // served path of the window's content
  int width = 0, height = 0;      // inner size, logical pixels
  int min_width = 0, min_height = 0;
  std::string_view icon_path;    // served 32 x 32 PNG used as the window icon
  bool developer_tools = false;  // a debug build only
};

// The shell's updater section, mirrored by the self-update subsystem's own compiled-in settings.
// An empty public key fails the update settings' checks: updates are then not configured.
struct UpdaterSettings {
  std::vector<std::string_view> endpoints;
  std::string_view pubkey;
  std::string_view windows_install_mode;  // binds only a Windows edition
};

// The page reaches the backend only through the bridge's `core.invoke` (every command of the
// command surface) and `event.listen` (subscribe and release); the shell offers it nothing else.
struct ApplicationContext {
  ProductIdentity product;
  WindowSettings window;
  // The bundle's icon files, in the folder "icons" (not used by the Linux shell).
  std::vector<std::string_view> bundle_icons;
  UpdaterSettings updater;
};

// The context itself, as compiled in.
ApplicationContext generate_application_context();

// Builds the context on a thread of its own with an 8 MiB stack and waits for it. Fails with
// "unable to create thread with 8MiB stack", or with the line saying that the creation panicked.
core::Result<ApplicationContext> build_application_context();

using core::is_semantic_version;

}  // namespace tessaly::app
