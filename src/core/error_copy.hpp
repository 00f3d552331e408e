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
// The copy of `code` under the operation `operation`: the code's own, with the message of that
// operation where the code has one for it (a platform that cannot be reached says what the call did
// not do). Operations are compared exactly.
const ErrorCopy& error_copy(std::string_view code, std::string_view operation);

// The codes that have copy of their own, in table order.
const std::vector<std::string_view>& error_copy_codes();

}  // namespace tessaly::core
