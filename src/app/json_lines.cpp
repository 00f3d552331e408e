/*
 * Builds one compact JSON object per event or final answer and writes it as one line to a stream.
 * Emitting an event builds its line first and then takes the sink's lock just for the writing.
 */
#include "app/json_lines.hpp"

#include "core/json.hpp"

namespace tessaly::app {
namespace {

// Parsed text is embedded as a value, so {"a":1} stays an object; text that does not parse, such
// as oops, becomes the string "oops".
core::OrderedJson as_value(std::string_view json) {
  auto parsed = core::parse_ordered_json(json);
  if (parsed.ok()) return std::move(parsed).value();
  return core::OrderedJson(std::string(json));
}

}  // namespace

std::string event_line(std::string_view event, std::string_view payload_json) {
  core::OrderedJson line = core::OrderedJson::object();
  line["event"] = std::string(event);
  line["payload"] = as_value(payload_json);
  return core::to_compact(line);
}

std::string final_line(const Reply& reply) {
  core::OrderedJson line = core::OrderedJson::object();
  switch (reply.kind) {
    case Reply::Kind::Value:
      line["ok"] = true;
      line["value"] = as_value(reply.json);
      break;
    case Reply::Kind::Rejection:
      line["ok"] = false;
      line["error"] = as_value(reply.json);
      break;
    case Reply::Kind::ShellError:
      line["ok"] = false;
      // Kept as a string without parsing, so a shell text of 42 is written as "42".
      line["error"] = reply.json;
      break;
  }
  return core::to_compact(line);
}

void JsonLinesSink::emit(std::string_view event, std::string_view payload_json) {
  write_line(event_line(event, payload_json));
}

void JsonLinesSink::write_line(std::string_view line) {
  // Held over text, newline and flush, so lines from two threads cannot mix.
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

}  // namespace tessaly::app
