#pragma once

// The tessaly:// scheme that serves the front end's files to the web view.

#include <webkit2/webkit2.h>

namespace tessaly::platform::window_shell {

// Serves the front-end files under tessaly://app/ by path (the query is ignored) and registers the
// scheme as secure (clipboard, secure-context APIs) and CORS-enabled (module scripts, fetch).
void register_asset_scheme(WebKitWebContext* context);

}  // namespace tessaly::platform::window_shell
