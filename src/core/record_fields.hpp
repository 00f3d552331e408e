#pragma once

// Reading a record that is given either as an object or as the array of its fields.

#include <array>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tessaly::core {

// Reads a record given as an object (keys by name, the first one required) or as the array of its
// fields in order (one to N elements). `read_field(index, value)` reads one field.
template <std::size_t N, class ReadField>
Status read_record_fields(const Json& value, const std::array<const char*, N>& fields, ReadField&& read_field) {
  if (value.is_object()) {
    if (!value.contains(fields[0])) return missing_field(fields[0]);
    for (std::size_t i = 0; i < N; ++i) {
      auto it = value.find(fields[i]);
      if (it != value.end()) TESSALY_TRY(read_field(i, *it));
    }
    return {};
  }
  if (value.is_array()) {
    if (value.empty() || value.size() > N)
      return err("invalid length " + std::to_string(value.size()) + ", expected 1 to " + std::to_string(N) +
                 " elements");
    for (std::size_t i = 0; i < value.size(); ++i) TESSALY_TRY(read_field(i, value[i]));
    return {};
  }
  return err(std::string("invalid type: expected an object with the key `") + fields[0] + "`");
}

}  // namespace tessaly::core
