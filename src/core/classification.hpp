#pragma once

// The mapping of a failure text to the error code whose copy the page shows.

#include <string_view>

namespace tessaly::core {

// Maps a failure text, under the operation where it arose, to an error code: an ordered chain of
// substring rules over the lower-cased text with its file paths left out. Operation names are
// compared exactly. Every code is
// a row of the copy table except INTERNAL_TASK_FAILED. Pure; never fails.
std::string_view classify_legacy_error(std::string_view operation, std::string_view message);

// platform_register, platform_login, platform_account, platform_plans and platform_payment: their
// failure texts are the platform's own words (or the program's about the platform service), so
// they are classified apart from the model-service rules: OPERATION_BUSY, PROXY_AUTH_REQUIRED,
// PLATFORM_TIMEOUT and PLATFORM_UNREACHABLE for a call that got no answer, else
// INTERNAL_TASK_FAILED, whose envelope carries the text itself as its message.
bool is_platform_operation(std::string_view operation);

}  // namespace tessaly::core
