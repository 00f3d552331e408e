#include "core/error_copy.hpp"

#include <string>

#include "core/build_config.hpp"

namespace tessaly::core {
namespace {

struct Row {
  const char* code;
  const char* title;
  const char* message;
  const char* message_after_prefix;  // the platform key prefix goes between the two parts
  bool recoverable;
  const char* suggested_action;
};

constexpr Row kRows[] = {
#include "core/error_copy_table.inc"
};

struct Table {
  std::vector<std::string_view> codes;
  std::vector<std::string> messages;  // owns every message text
  std::vector<ErrorCopy> copies;      // one per code, then the default
};

const Table& table() {
  static const Table t = [] {
    Table out;
    constexpr std::size_t n = sizeof(kRows) / sizeof(kRows[0]);
    out.messages.reserve(n);
    out.copies.reserve(n);
    for (const Row& row : kRows) {
      std::string message = row.message;
      if (row.message_after_prefix != nullptr) {
        message += build::kPlatformKeyPrefix;
        message += row.message_after_prefix;
      }
      out.messages.push_back(std::move(message));
    }
    for (std::size_t i = 0; i < n; ++i) {
      out.copies.push_back(ErrorCopy{kRows[i].title, out.messages[i], kRows[i].recoverable, kRows[i].suggested_action});
      if (i + 1 < n) out.codes.emplace_back(kRows[i].code);
    }
    return out;
  }();
  return t;
}

}  // namespace

const ErrorCopy& error_copy(std::string_view code) {
  const Table& t = table();
  for (std::size_t i = 0; i < t.codes.size(); ++i)
    if (t.codes[i] == code) return t.copies[i];
  return t.copies.back();
}

const std::vector<std::string_view>& error_copy_codes() { return table().codes; }

}  // namespace tessaly::core
