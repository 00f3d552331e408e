#pragma once

// The bridge between the page and the host: the page's calls in, replies and events out.

#include <webkit2/webkit2.h>

#include <cstddef>
#include <cstdint>

namespace tessaly::platform::window_shell {

// Installs the document-start script that defines window.__TESSALY__ and the "tessaly" message
// handler with reply. Calls from pages outside tessaly://app/ are refused without reaching the host.
void install_page_bridge(WebKitUserContentManager* manager);

// Starts and stops the delivery of replies and events to the web view (main thread).
void open_page_bridge(WebKitWebView* view);
void close_page_bridge();

// Any thread. Queued and delivered on the main thread in the order of the calls.
void queue_reply(std::uint64_t call, int kind, const char* text, std::size_t size);
void queue_event(const char* event, const char* payload_json, std::size_t size);

}  // namespace tessaly::platform::window_shell
