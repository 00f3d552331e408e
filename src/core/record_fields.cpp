#include "core/record_fields.hpp"

namespace tessaly::core {
namespace {

std::string elements(std::size_t count) { return std::to_string(count) + (count == 1 ? " element" : " elements"); }

const Json* given_field(const Json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

Error record_type_error(const Json& value) {
  return err(std::string("invalid type: ") + value.type_name() + ", expected an object or an array");
}

Error record_length_error(std::size_t size, std::size_t required, std::size_t count) {
  std::string expected = required >= count ? elements(count)
                         : required == 0   ? "at most " + elements(count)
                                           : std::to_string(required) + " to " + elements(count);
  return err("invalid length " + std::to_string(size) + ", expected " + expected);
}

Result<bool> bool_field(const Json& record, std::string_view key) {
  TESSALY_TRY_ASSIGN(std::optional<bool> value, optional_bool_field(record, key));
  if (!value) return missing_field(key);
  return *value;
}

Result<std::optional<bool>> optional_bool_field(const Json& record, std::string_view key) {
  const Json* value = given_field(record, key);
  if (!value) return std::optional<bool>();
  if (!value->is_boolean()) return invalid_type(*value, "a boolean", key);
  return std::optional<bool>(value->get<bool>());
}

}  // namespace tessaly::core
