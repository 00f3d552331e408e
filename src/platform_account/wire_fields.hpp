#pragma once

// Strict reading of the platform's records. A record is read field by field from one JSON object
// (duplicate keys were already refused by the strict JSON reader); any wrong type, a missing
// required key or a field given under both of its spellings marks the whole record invalid.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tessaly::platform_account {

class FieldReader {
 public:
  // Not an object: invalid from the start.
  explicit FieldReader(const core::Json& value) : object_(value), ok_(value.is_object()) {}

  bool ok() const { return ok_; }
  void fail() { ok_ = false; }

  // The member under `key` or, when given, its other spelling `alias`; nullptr when neither is
  // present. Both present, or a missing member with `required`, make the record invalid.
  const core::Json* member(std::string_view key, std::string_view alias = {}, bool required = false);

  // A text; "" when absent.
  std::string text(std::string_view key, bool required = false);
  // A text or null; none when absent or null.
  std::optional<std::string> nullable_text(std::string_view key);
  // Integers in range; fractions, texts and null are wrong types. 0 when absent.
  std::int64_t int64(std::string_view key, std::string_view alias = {});
  std::uint64_t uint64(std::string_view key);
  // Any JSON number; 0 when absent.
  double number(std::string_view key);
  // An array whose every element `read` accepts; empty when absent.
  template <class Read>
  auto list(std::string_view key, Read read, std::string_view alias = {})
      -> std::vector<typename decltype(read(core::Json()))::value_type> {
    std::vector<typename decltype(read(core::Json()))::value_type> out;
    const core::Json* value = member(key, alias);
    if (value == nullptr) return out;
    if (!value->is_array()) {
      fail();
      return out;
    }
    for (const auto& element : *value) {
      auto item = read(element);
      if (!item) {
        fail();
        return {};
      }
      out.push_back(std::move(*item));
    }
    return out;
  }

 private:
  const core::Json& object_;
  bool ok_;
};

// A signed 64-bit integer value, or none for any other value.
std::optional<std::int64_t> int64_value(const core::Json& value);

}  // namespace tessaly::platform_account
