/*
 * Words the two errors for a record whose JSON value has the wrong type or element count.
 */
#include "core/record_fields.hpp"

namespace tessaly::core {
namespace {

std::string elements(std::size_t count) { return std::to_string(count) + (count == 1 ? " element" : " elements"); }

}  // namespace

Error record_type_error(const Json& value) {
  return err(std::string("invalid type: ") + value.type_name() + ", expected an object or an array");
}

Error record_length_error(std::size_t size, std::size_t required, std::size_t count) {
  // Equality is tested first, so 0 of 0 reads "0 elements"; with a count of 3, required 3, 0 and 1
  // give "3 elements", "at most 3 elements" and "1 to 3 elements".
  std::string expected = required >= count ? elements(count)
                         : required == 0   ? "at most " + elements(count)
                                           : std::to_string(required) + " to " + elements(count);
  return err("invalid length " + std::to_string(size) + ", expected " + expected);
}

}  // namespace tessaly::core
