#pragma once

// The answer of one tessaly-driver run: its last JSON line that is not an event, with how the
// process ended and what it wrote to stderr.

#include <string>

#include <nlohmann/json.hpp>

#include "child_process.hpp"

namespace tessaly::e2e {

struct DriverRun {
  using Json = nlohmann::ordered_json;

  int exit_code = -1;
  bool timed_out = false;
  Json last = Json::object();
  std::string err;

  bool ok() const { return last.value("ok", false); }
  const Json& value() const { return last["value"]; }
  const Json& error() const { return last["error"]; }
};

// Lines of stdout that are not JSON are skipped.
DriverRun driver_run_of(const ChildResult& child);

}  // namespace tessaly::e2e
