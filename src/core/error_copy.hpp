#pragma once

// The fixed user-facing copy of each error code: title, message and suggested action.

#include <string_view>
#include <vector>

namespace tessaly::core {

// Fixed user-facing copy of an error code.
struct ErrorCopy {
  std::string_view title;
  std::string_view message;
  bool recoverable = true;
  std::string_view suggested_action;
};

// Exact, case-sensitive lookup of the whole code; any other text gets the default copy
// ("操作未完成"). The views stay valid for the life of the process.
const ErrorCopy& error_copy(std::string_view code);

// The codes that have copy of their own, in table order.
const std::vector<std::string_view>& error_copy_codes();

}  // namespace tessaly::core
