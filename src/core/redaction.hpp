#pragma once

#include <string>
#include <string_view>

namespace tessaly::core {

// Marker step: the value after each "Bearer ", "token=" and "key=" (ASCII case-insensitive,
// also inside longer words) becomes "[redacted]". A value runs up to Unicode white space, one
// of " & ' , ; or the end. The rest of the text is kept byte for byte.
std::string redact_error(std::string_view text);

// redact_error, then every "Transport(Transport" becomes "连接错误(".
std::string friendly_error(std::string_view text);

// Full redaction: bearer tokens, key assignments, JSON secrets, URL credentials, home
// directories (Windows, macOS, Linux) and vendor token formats. Idempotent.
std::string redact_technical_detail(std::string_view text);

}  // namespace tessaly::core
