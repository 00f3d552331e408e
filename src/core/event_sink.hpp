#pragma once

// The interface through which events reach the page.

#include <string_view>

namespace tessaly::core {

// Where events for the page go (the window's web view, the headless driver, a test recorder).
// The payload is one serialised JSON value. Emitting never fails the caller.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
};

// Drops every event.
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, std::string_view) override {}
};

}  // namespace tessaly::core
