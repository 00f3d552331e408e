#pragma once

#include <string_view>

namespace tessaly::core {

// Maps a failure text, under the operation where it arose, to an error code: an ordered chain of
// substring rules over the lower-cased text. Operation names are compared exactly. Every code is
// a row of the copy table except INTERNAL_TASK_FAILED. Pure; never fails.
std::string_view classify_legacy_error(std::string_view operation, std::string_view message);

}  // namespace tessaly::core
