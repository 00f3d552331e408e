#pragma once

// Events and final answers as JSON lines, the form in which the headless driver writes them.

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "app/command_surface.hpp"
#include "core/event_sink.hpp"

namespace tessaly::app {

// {"event":"<name>","payload":<payload>}. A payload that is not one JSON value is carried as a
// JSON string; a multi-line payload is written compactly.
std::string event_line(std::string_view event, std::string_view payload_json);

// {"ok":true,"value":<result>} or {"ok":false,"error":<envelope, or the shell's text as a string>}.
std::string final_line(const Reply& reply);

// Events as JSON lines on a stream, each line written whole and flushed as it happens.
class JsonLinesSink final : public core::EventSink {
 public:
  explicit JsonLinesSink(std::FILE* out) : out_(out) {}
  void emit(std::string_view event, std::string_view payload_json) override;
  void write_line(std::string_view line);

 private:
  std::FILE* out_;
  std::mutex mutex_;
};

}  // namespace tessaly::app
