#pragma once

// What the web view may load or open, and where its downloads are saved.

#include <webkit2/webkit2.h>

namespace tessaly::platform::window_shell {

// Keeps every navigation on tessaly://app/ (a dropped file or a link cannot load another page) and
// opens no second window.
void install_navigation_policy(WebKitWebView* view);

// Saves downloads (`<a download>` of a blob) into the Downloads folder under a name that is free.
void install_download_handler(WebKitWebContext* context);

}  // namespace tessaly::platform::window_shell
