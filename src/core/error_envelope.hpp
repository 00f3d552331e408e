#pragma once

// The error envelope, the one failure record the page receives, and its support id.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tessaly::core {

// The user-facing part of an envelope: copy, support id and the masked technical text.
struct ErrorDetailV1 {
  std::string title;
  std::string message;
  bool recoverable = true;
  std::string suggested_action;
  std::string support_id;
  OrderedJson technical = OrderedJson::object();  // {"detail": masked text}
};

// The one failure record the page receives: a stable code with fixed copy and a support id.
struct ErrorEnvelopeV1 {
  std::uint8_t schema_version = 1;
  std::string code;
  std::string stage;
  ErrorDetailV1 detail;

  // Copy of `code` under the operation `stage` (unknown codes get the default copy, the code is
  // kept as given), a fresh
  // support id, and `technical` after the full redaction.
  static ErrorEnvelopeV1 from_code(std::string_view code, std::string_view stage, std::string_view technical);
  // Classifies `message` under the operation `stage`, then as from_code with the message as
  // technical text. For a platform operation an unclassified failure shows that (masked) text as
  // its message in place of the default copy.
  static ErrorEnvelopeV1 from_legacy(std::string_view stage, std::string_view message);

  // Keys: schemaVersion, code, stage, title, message, recoverable, suggestedAction, supportId,
  // technical.
  OrderedJson to_json() const;
  std::string to_compact_json() const;
};

// "TY-<unix seconds>-<eight upper-case hex digits of a fresh UUID v4>".
std::string new_support_id();

}  // namespace tessaly::core
