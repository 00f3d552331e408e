/*
 * Scans a finished child's stdout line by line, a later answer replacing an earlier one.
 */
#include "driver_run.hpp"

#include <sstream>

namespace tessaly::e2e {

DriverRun driver_run_of(const ChildResult& child) {
  DriverRun run;
  run.exit_code = child.exit_code;
  run.timed_out = child.timed_out;
  run.err = child.err;
  std::istringstream lines(child.out);
  for (std::string line; std::getline(lines, line);) {
    DriverRun::Json parsed = DriverRun::Json::parse(line, nullptr, false);
    // Without a match, last stays an empty object; a bare `3` also matches, having no keys.
    if (!parsed.is_discarded() && !parsed.contains("event")) run.last = std::move(parsed);
  }
  return run;
}

}  // namespace tessaly::e2e
