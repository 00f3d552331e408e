#include "core/redaction.hpp"

namespace tessaly::core {

std::string redact_error(std::string_view text) { return std::string(text); }
std::string friendly_error(std::string_view text) { return std::string(text); }
std::string redact_technical_detail(std::string_view text) { return std::string(text); }

}  // namespace tessaly::core
