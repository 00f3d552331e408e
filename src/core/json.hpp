#pragma once

// The program's JSON types, with strict readers and writers that never throw.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace tessaly::core {

// Untyped values: keys in ascending byte order.
using Json = nlohmann::json;
// Typed records: keys in the order they were inserted (the record's table order).
using OrderedJson = nlohmann::ordered_json;

// Bounds of a strict read of untrusted text: arrays and objects nested at most `max_depth` deep,
// and at most `max_values` values in all (each array, object and scalar counts one), so that a
// small text cannot build a large document.
struct JsonLimits {
  std::size_t max_depth;
  std::size_t max_values;
};

// How deep every read nests at most: far beyond any record or answer the program reads, and shallow
// enough that the recursive walks of a value (copy, compare, dump) never run out of stack.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Strict readers: reject duplicate object keys, trailing garbage, invalid UTF-8 and arrays and
// objects nested deeper than kMaxJsonDepth (or the limits' own depth, when that is less).
// The error text is the reader's own description.
Result<Json> parse_json(std::string_view text);
Result<Json> parse_json(std::string_view text, JsonLimits limits);
Result<OrderedJson> parse_ordered_json(std::string_view text);
// The same reader for an outside service's answer that may repeat a key: the last value given
// for a key is kept. Everything else is refused as by parse_json.
Result<Json> parse_json_keeping_last_duplicate(std::string_view text);

// Writers never throw: invalid UTF-8 in strings is replaced by U+FFFD.
std::string to_compact(const Json& value);
std::string to_compact(const OrderedJson& value);
// Two-space indented form, no trailing newline.
std::string to_pretty(const Json& value);
std::string to_pretty(const OrderedJson& value);

// The wordings of a record's faults: "missing field `key`" and
// "invalid type: <the value's type>, expected <expected> for `key`".
Error missing_field(std::string_view key);
Error invalid_type(const Json& value, std::string_view expected, std::string_view key);
Error invalid_type(const OrderedJson& value, std::string_view expected, std::string_view key);

// Member `key` of a record as text: absent is a missing field, any other type than a string (null
// included) an invalid type.
Result<std::string> text_field(const Json& record, std::string_view key);
Result<std::string> text_field(const OrderedJson& record, std::string_view key);
// The same, but absent or null is none.
Result<std::optional<std::string>> optional_text_field(const Json& record, std::string_view key);
Result<std::optional<std::string>> optional_text_field(const OrderedJson& record, std::string_view key);

}  // namespace tessaly::core
