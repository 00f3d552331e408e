/*
 * Reads typed fields from one JSON object, with every getter going through member(). The first
 * fault clears a flag that is never set again, so callers can read all fields in a row and check
 * ok() once before using them.
 */
#include "platform_account/wire_fields.hpp"

#include <limits>

namespace tessaly::platform_account {

std::optional<std::int64_t> int64_value(const core::Json& value) {
  // Unsigned values are handled first so that one above 9223372036854775807 is refused instead of
  // wrapping to a negative number.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

const core::Json* FieldReader::member(std::string_view key, std::string_view alias, bool required) {
  // This also keeps a value that is not an object from being searched.
  if (!ok_) return nullptr;
  auto first = object_.find(std::string(key));
  // An empty alias means there is no second spelling, so an empty key is not looked up.
  auto second = alias.empty() ? object_.end() : object_.find(std::string(alias));
  if (first != object_.end() && second != object_.end()) {
    fail();
    return nullptr;
  }
  if (first != object_.end()) return &*first;
  if (second != object_.end()) return &*second;
  if (required) fail();
  return nullptr;
}

std::string FieldReader::text(std::string_view key, bool required) {
  const core::Json* value = member(key, {}, required);
  if (value == nullptr) return {};
  if (!value->is_string()) {
    fail();
    return {};
  }
  return value->get<std::string>();
}

std::optional<std::string> FieldReader::nullable_text(std::string_view key) {
  const core::Json* value = member(key);
  // Absent and null look the same to the caller, and neither is a fault.
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    fail();
    return std::nullopt;
  }
  return value->get<std::string>();
}

std::int64_t FieldReader::int64(std::string_view key, std::string_view alias) {
  const core::Json* value = member(key, alias);
  if (value == nullptr) return 0;
  auto v = int64_value(*value);
  if (!v) fail();
  // The 0 is only a placeholder after a fault; ok() tells it from a real zero.
  return v.value_or(0);
}

std::uint64_t FieldReader::uint64(std::string_view key) {
  const core::Json* value = member(key);
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // A non-negative number may be held as signed: 5 passes, -1 fails.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
  fail();
  return 0;
}

double FieldReader::number(std::string_view key) {
  const core::Json* value = member(key);
  if (value == nullptr) return 0;
  if (!value->is_number()) {
    fail();
    return 0;
  }
  return value->get<double>();
}

}  // namespace tessaly::platform_account
