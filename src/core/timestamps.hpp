#pragma once

#include <chrono>
#include <string>

#include "core/result.hpp"

namespace tessaly::core {

// Decimal seconds since the Unix epoch; "0" before it.
std::string unix_timestamp();
std::string unix_timestamp_at(std::chrono::system_clock::time_point when);
// RFC 3339 in UTC, nanoseconds only when not zero, trailing zeros removed.
Result<std::string> rfc3339_timestamp();
Result<std::string> rfc3339_at(std::chrono::system_clock::time_point when);

}  // namespace tessaly::core
