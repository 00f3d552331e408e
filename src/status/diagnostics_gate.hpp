#pragma once

// The last check before a bundle entry is packed: nine expressions for suspected secrets and user
// paths. The first four let through a match that carries "[redacted]"; the other five block any
// match.

#include <string_view>

#include "core/result.hpp"

namespace tessaly::status {

inline constexpr const char* kSecretDetectedCode = "DIAGNOSTIC_SECRET_DETECTED";

// Fails with "DIAGNOSTIC_SECRET_DETECTED: 诊断包检测到疑似密钥或用户路径，已阻止导出 ({entry})" at the
// first hit; the text never says what matched.
core::Status ensure_no_suspected_secret(std::string_view entry_name, std::string_view text);

}  // namespace tessaly::status
