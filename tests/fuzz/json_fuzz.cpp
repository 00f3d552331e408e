// The strict JSON reader: what it accepts is valid UTF-8 without a NUL byte, reads the same with
// both value types, and reads back from its own compact form as the same value.

#include "core/json.hpp"
#include "core/text.hpp"
#include "fuzz_check.hpp"

using namespace tessaly;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plain = core::parse_json(text);
  auto ordered = core::parse_ordered_json(text);
  FUZZ_CHECK(plain.ok() == ordered.ok(), fuzz::printable(text));
  if (!plain.ok()) return 0;
  FUZZ_CHECK(text.find('\0') == std::string_view::npos, fuzz::printable(text));
  FUZZ_CHECK(core::is_valid_utf8(text), fuzz::printable(text));

  const std::string compact = core::to_compact(*plain);
  auto again = core::parse_json(compact);
  FUZZ_CHECK(again.ok(), compact + ": " + (again.ok() ? "" : again.error()));
  FUZZ_CHECK(*again == *plain, fuzz::printable(text) + " became " + compact);
  auto from_ordered = core::parse_json(core::to_compact(*ordered));
  FUZZ_CHECK(from_ordered.ok() && *from_ordered == *plain, compact);
  return 0;
}
