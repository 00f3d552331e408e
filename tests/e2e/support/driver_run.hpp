#pragma once

// The answer of one tessaly-driver run: its event lines and its last JSON line that is not an
// event, with how the process ended and what it wrote to stderr.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.hpp"

namespace tessaly::e2e {

struct DriverRun {
  using Json = nlohmann::ordered_json;

  int exit_code = -1;
  bool timed_out = false;
  std::vector<Json> events;           // {"event":...,"payload":...}, in the order printed
  Json last = Json::object();         // {"ok":...,"value"|"error":...}
  std::vector<std::string> unparsed;  // lines of stdout that are not JSON
  std::string err;

  bool ok() const { return last.value("ok", false); }
  const Json& value() const { return last["value"]; }
  const Json& error() const { return last["error"]; }
  // The error's code; empty when the run has no error object.
  std::string code() const { return error().is_object() ? error().value("code", "") : ""; }
  // The payloads of the installer-log events.
  std::vector<std::string> log_lines() const;
};

DriverRun driver_run_of(const ChildResult& child);

}  // namespace tessaly::e2e
