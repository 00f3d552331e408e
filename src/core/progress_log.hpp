#pragma once

// The progress lines of a running task: kept in the recent log and sent to the page.

#include <string_view>

#include "core/event_sink.hpp"

namespace tessaly::core {

// Records the line in the recent-log buffer (masked there), then emits it unchanged to the page
// as the event "installer-log" with the line as a JSON string. Emitting never fails the caller.
void emit_log(EventSink& sink, std::string_view line);

}  // namespace tessaly::core
