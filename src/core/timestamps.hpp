#pragma once

// Unix and RFC 3339 time stamps, and the reading of an RFC 3339 date-time.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tessaly::core {

// Decimal seconds since the Unix epoch; "0" before it.
std::string unix_timestamp();
std::string unix_timestamp_at(std::chrono::system_clock::time_point when);
// RFC 3339 in UTC, nanoseconds only when not zero, trailing zeros removed.
Result<std::string> rfc3339_timestamp();
Result<std::string> rfc3339_at(std::chrono::system_clock::time_point when);

// The parts of an RFC 3339 date-time ("T", "t" or a blank between date and time; "Z", "z" or
// "+hh:mm"/"-hh:mm"), as written. The date is checked against the calendar; the second may be 60.
struct Rfc3339Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::string fraction;    // the digits after ".", possibly empty
  int offset_minutes = 0;  // east of UTC
  bool offset_negative = false;
};
std::optional<Rfc3339Fields> parse_rfc3339_fields(std::string_view text);

}  // namespace tessaly::core
