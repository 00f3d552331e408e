#pragma once

// The program's JSON types, with strict readers and writers that never throw.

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

// Strict readers: reject duplicate object keys, trailing garbage and invalid UTF-8.
// The error text is the reader's own description.
Result<Json> parse_json(std::string_view text);
Result<Json> parse_json(std::string_view text, JsonLimits limits);
Result<OrderedJson> parse_ordered_json(std::string_view text);

// Writers never throw: invalid UTF-8 in strings is replaced by U+FFFD.
std::string to_compact(const Json& value);
std::string to_compact(const OrderedJson& value);
// Two-space indented form, no trailing newline.
std::string to_pretty(const Json& value);
std::string to_pretty(const OrderedJson& value);

}  // namespace tessaly::core
