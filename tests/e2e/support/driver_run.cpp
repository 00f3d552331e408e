/*
 * Sorts a finished child's stdout, line by line, into events, a last answer and unparsed text; log
 * lines are picked from the events.
 */
#include "driver_run.hpp"

#include <sstream>

namespace tessaly::e2e {

std::vector<std::string> DriverRun::log_lines() const {
  std::vector<std::string> lines;
  // Const operator[] requires the key; driver_run_of stores only objects with "event".
  for (const Json& e : events)
    if (e["event"] == "installer-log") lines.push_back(e["payload"]);
  return lines;
}

DriverRun driver_run_of(const ChildResult& child) {
  DriverRun run;
  run.exit_code = child.exit_code;
  run.timed_out = child.timed_out;
  run.err = child.err;
  std::istringstream lines(child.out);
  for (std::string line; std::getline(lines, line);) {
    DriverRun::Json parsed = DriverRun::Json::parse(line, nullptr, false);
    // Tested first: contains() is false for a discarded value, so a non-JSON line would otherwise
    // overwrite run.last.
    if (parsed.is_discarded())
      run.unparsed.push_back(line);
    else if (parsed.contains("event"))
      run.events.push_back(std::move(parsed));
    else
      run.last = std::move(parsed);
  }
  return run;
}

}  // namespace tessaly::e2e
