#pragma once

// Reading a record that is given either as an object or as the array of its fields: the one rule
// and the one wording of its refusals for every request and stored record that takes both forms.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tessaly::core {

// The refusal of a record that is neither an object nor an array.
Error record_type_error(const Json& value);
// The refusal of an array of `size` fields where `required` to `count` are read.
Error record_length_error(std::size_t size, std::size_t required, std::size_t count);

// Reads a record given as an object (its fields by key, the first `required` of them present,
// other keys ignored) or as the array of its first fields in order (`required` to N elements).
// `read_field(index, value)` reads each field that is given; a null is handed on like any value.
template <std::size_t N, class ReadField>
Status read_record_fields(const Json& value, const std::array<const char*, N>& fields, std::size_t required,
                          ReadField&& read_field) {
  if (value.is_object()) {
    for (std::size_t i = 0; i < required && i < N; ++i)
      if (!value.contains(fields[i])) return missing_field(fields[i]);
    for (std::size_t i = 0; i < N; ++i) {
      auto it = value.find(fields[i]);
      if (it != value.end()) TESSALY_TRY(read_field(i, *it));
    }
    return {};
  }
  if (value.is_array()) {
    if (value.size() < required || value.size() > N) return record_length_error(value.size(), required, N);
    for (std::size_t i = 0; i < value.size(); ++i) TESSALY_TRY(read_field(i, value[i]));
    return {};
  }
  return record_type_error(value);
}

// The common form: the first field required.
template <std::size_t N, class ReadField>
Status read_record_fields(const Json& value, const std::array<const char*, N>& fields, ReadField&& read_field) {
  return read_record_fields(value, fields, 1, std::forward<ReadField>(read_field));
}

}  // namespace tessaly::core
