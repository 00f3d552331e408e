/*
 * Turns a compiled-in list of rows into lookups of user-facing text by error code. The first
 * lookup builds one static table, and later ones scan it from the front. With an operation given,
 * the row for that code and operation wins, then the code's own row, then the default.
 */
#include "core/error_copy.hpp"

#include <optional>
#include <string>

#include "core/build_config.hpp"

namespace tessaly::core {
namespace {

struct Row {
  const char* code;
  const char* operation;  // a message of `code` under this operation alone; nullptr for the code's own row
  const char* title;
  const char* message;
  // Null when `message` is already the whole text.
  const char* message_after_prefix;  // the platform key prefix goes between the two parts
  bool recoverable;
  const char* suggested_action;
};

constexpr Row kRows[] = {
#include "core/error_copy_table.inc"
};

struct Variant {
  std::string_view code;
  std::string_view operation;
  ErrorCopy copy;
};

struct Table {
  std::vector<std::string_view> codes;
  std::vector<std::string> messages;  // owns every message text
  std::vector<ErrorCopy> copies;      // one per code, then the default
  std::vector<Variant> variants;
};

const Table& table() {
  static const Table t = [] {
    Table out;
    constexpr std::size_t n = sizeof(kRows) / sizeof(kRows[0]);
    out.messages.reserve(n);
    for (const Row& row : kRows) {
      std::string message = row.message;
      if (row.message_after_prefix != nullptr) {
        message += build::kPlatformKeyPrefix;
        message += row.message_after_prefix;
      }
      out.messages.push_back(std::move(message));
    }
    std::optional<ErrorCopy> fallback;
    // Views are taken only after all messages are in place: a reallocation would move short
    // strings and leave views of them dangling.
    for (std::size_t i = 0; i < n; ++i) {
      const Row& row = kRows[i];
      const ErrorCopy copy{row.title, out.messages[i], row.recoverable, row.suggested_action};
      if (row.operation != nullptr)
        out.variants.push_back(Variant{row.code, row.operation, copy});
      else if (std::string_view(row.code) == "*")
        fallback = copy;
      else {
        out.codes.emplace_back(row.code);
        out.copies.push_back(copy);
      }
    }
    // The rows must include a "*" without an operation, or this dereferences an empty optional.
    // Appended last, the default leaves the indexes of `codes` and `copies` aligned: with 3 codes
    // it sits at index 3.
    out.copies.push_back(*fallback);
    return out;
  }();
  return t;
}

}  // namespace

const ErrorCopy& error_copy(std::string_view code) {
  const Table& t = table();
  // If a code is listed twice, the first row wins.
  for (std::size_t i = 0; i < t.codes.size(); ++i)
    if (t.codes[i] == code) return t.copies[i];
  return t.copies.back();
}

const ErrorCopy& error_copy(std::string_view code, std::string_view operation) {
  for (const Variant& v : table().variants)
    if (v.code == code && v.operation == operation) return v.copy;
  return error_copy(code);
}

const std::vector<std::string_view>& error_copy_codes() { return table().codes; }

}  // namespace tessaly::core
