#pragma once

// The Codex CLI reads config.toml as TOML 1.1, toml++ as the system builds it as TOML 1.0. What 1.1
// adds, and how Codex reads it, rewritten as the 1.0 text that reads the same, so that toml++ then
// decides everything else as before:
// - the escapes `\e` and `\xHH` of basic strings (keys included) become `\u001B` and `\u00HH`;
// - a time without seconds (`07:32`, also after a date and before an offset) gets `:00`; one with a
//   fraction but no seconds stays, for toml++ to refuse as Codex does;
// - inside an inline table (at its own level, not inside an array or string in it), a line end
//   becomes a tab and a comment goes, where Codex takes them for white space: after `{` and `,`,
//   before and after `=`, around a value -- not inside a dotted key, and a comment only when it
//   holds no character a comment may not hold; a comma before the closing `}` that follows a value
//   becomes a space.
// A text without these forms is left as it is.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaly::setup {

struct TomlOneZeroForm {
  std::string text;
  // For each byte of `text`, and for its end, the offset in the source of what it came from.
  std::vector<std::size_t> from;
};

// The 1.0 form of `text` (without a byte-order mark); none when `text` is one already.
std::optional<TomlOneZeroForm> toml_1_0_form(std::string_view text);

// A place in `form` as toml++ names it (line and column from 1, columns counted in code points) as
// the same place in `source`, the text `form` was made from.
std::pair<std::size_t, std::size_t> source_place(const TomlOneZeroForm& form, std::string_view source, std::size_t line,
                                                 std::size_t column);

}  // namespace tessaly::setup
