#pragma once

// Reading a command's argument out of an invocation, the decoders the bindings use, and the shell's rejection texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_table.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tessaly::app {

// Reads the argument key of `spec` from the invocation's argument object. Answers the value
// (null for a command without argument) or the reason it cannot be read: the key is missing or
// has the wrong JSON type. Other keys are ignored.
core::Result<core::Json> read_argument(const CommandSpec& spec, const core::Json& arguments);

// The shell's rejection texts. What they repeat of the input (the name, the reason, which may quote
// the arguments) is cut to bounded_echo's bound.
std::string unknown_command_text(std::string_view name);
std::string unreadable_arguments_text(std::string_view command, std::string_view reason);
std::string unreadable_argument_text(std::string_view command, std::string_view key, std::string_view reason);

// `text` as a rejection repeats it: whole up to kEchoLimit bytes; longer, its first and last bytes
// (about three quarters and one quarter of the bound, cut between UTF-8 sequences) around the mark
// " …[N bytes left out]… ".
inline constexpr std::size_t kEchoLimit = 4096;
std::string bounded_echo(std::string_view text);

// Decoders for bindings. Their errors are reasons for the shell's rejection.
core::Result<std::string> decode_text(const core::Json& value);
core::Result<std::int64_t> decode_int64(const core::Json& value);

// Fields of a record argument (`record` is a JSON object).
using core::optional_text_field;
using core::text_field;

}  // namespace tessaly::app
