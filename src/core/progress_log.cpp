#include "core/progress_log.hpp"

#include "core/json.hpp"
#include "core/recent_log.hpp"

namespace tessaly::core {

void emit_log(EventSink& sink, std::string_view line) {
  record_log(line);
  try {
    sink.emit("installer-log", to_compact(Json(std::string(line))));
  } catch (...) {
    // A page that cannot be reached loses the line; the run goes on.
  }
}

}  // namespace tessaly::core
