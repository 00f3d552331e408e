/*
 * Checks the JSON value a command receives against the kind its table row asks for, and words the
 * rejections. read_argument picks the value by the row's key and hands it on unchanged; the
 * decoders turn such a value into a C++ type for the bindings. Failures travel as plain reason
 * texts, which the text builders wrap and bounded_echo shortens, so a huge input does not come
 * back whole in an error.
 */
#include "app/argument_decoding.hpp"

#include <limits>

#include <fmt/format.h>

namespace tessaly::app {
namespace {

std::string found(const core::Json& value) {
  // Floats are tested first because is_number also holds for them and would call 1.5 an integer.
  if (value.is_number_float()) return fmt::format("the number {}", core::to_compact(value));
  if (value.is_number()) return fmt::format("the integer {}", core::to_compact(value));
  return std::string("a value of type ") + value.type_name();
}

std::string expected(std::string_view what, const core::Json& value) {
  return fmt::format("expected {}, found {}", what, found(value));
}

}  // namespace

std::string bounded_echo(std::string_view text) {
  if (text.size() <= kEchoLimit) return std::string(text);
  const auto continuation = [&](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
  // With the limit of 4096 the head is 3072 bytes and the tail 1024: of 5000 ASCII bytes, 0 to
  // 3071 and 3976 to 4999 stay and 904 are reported left out. A UTF-8 sequence has at most three
  // continuation bytes, so three steps are enough to leave it.
  std::size_t head = kEchoLimit / 4 * 3;
  for (int i = 0; i < 3 && head > 0 && continuation(head); ++i) --head;
  std::size_t tail = text.size() - kEchoLimit / 4;
  for (int i = 0; i < 3 && tail < text.size() && continuation(tail); ++i) ++tail;
  return fmt::format("{} …[{} bytes left out]… {}", text.substr(0, head), tail - head, text.substr(tail));
}

std::string unknown_command_text(std::string_view name) {
  return fmt::format("unknown command `{}`", bounded_echo(name));
}

std::string unreadable_arguments_text(std::string_view command, std::string_view reason) {
  return fmt::format("cannot read the arguments of command `{}`: {}", command, bounded_echo(reason));
}

std::string unreadable_argument_text(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("cannot read argument `{}` of command `{}`: {}", key, command, bounded_echo(reason));
}

core::Result<std::string> decode_text(const core::Json& value) {
  if (!value.is_string()) return core::err(expected("a string", value));
  return value.get<std::string>();
}

core::Result<std::int64_t> decode_int64(const core::Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  // The value may be stored unsigned, so its range is checked before the cast: 9223372036854775807
  // passes, 9223372036854775808 gets the error text.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return core::err(expected("a signed 64-bit integer", value));
}

core::Result<core::Json> read_argument(const CommandSpec& spec, const core::Json& arguments) {
  if (spec.argument_kind == ArgumentKind::None) return core::Json();
  auto it = arguments.find(spec.argument_key);
  if (it == arguments.end()) return core::err(std::string("the key is missing"));
  const core::Json& value = *it;
  switch (spec.argument_kind) {
    case ArgumentKind::Record:
      // A record may come as an object or as the array of its fields in order.
      if (!value.is_object() && !value.is_array()) return core::err(expected("an object or an array", value));
      break;
    case ArgumentKind::Text:
      if (!value.is_string()) return core::err(expected("a string", value));
      break;
    case ArgumentKind::Int64: {
      // Decoded only to check type and range; the original JSON value is what goes back.
      auto number = decode_int64(value);
      if (!number.ok()) return std::move(number).take_error();
      break;
    }
    case ArgumentKind::None: break;
  }
  return value;
}

}  // namespace tessaly::app
