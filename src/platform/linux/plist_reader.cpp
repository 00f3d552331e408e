/*
 * Looks up one key at the top level of a property list and returns its value as text. The file is
 * read whole under a size cap, parsed by libplist into a tree that a smart pointer owns, and the
 * matching node is converted by its type. An unreadable or empty file, a root that is no
 * dictionary, an absent key and an unsupported type all give the same nullopt.
 */
#include "platform/plist_reader.hpp"

#include <plist/plist.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <memory>

#include "files/file_ops.hpp"

namespace tessaly::platform {
namespace {

// Info.plist files are a few KiB; anything this large is not one.
constexpr std::size_t kMaxPlistBytes = 8 * 1024 * 1024;

std::optional<std::string> read_small_file(const std::filesystem::path& file) {
  std::string data;
  if (files::read_file(file, data, kMaxPlistBytes) != 0) return std::nullopt;
  return data;
}

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Shortest text that reads back as the same number, independent of the locale: the real 12.0 gives
// "12", just as the integer 12 does.
template <class Number>
std::string number_text(Number value) {
  std::array<char, 64> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  if (ec != std::errc()) return {};
  return std::string(buf.data(), end);
}

}  // namespace

std::optional<std::string> read_plist_value(const std::filesystem::path& file, std::string_view key) {
  auto data = read_small_file(file);
  if (!data || data->empty()) return std::nullopt;

  plist_t raw = nullptr;
  plist_from_memory(data->data(), static_cast<uint32_t>(data->size()), &raw);
  // Owns the tree from here on, so every return below frees it; the nodes looked up belong to it
  // and must not be freed.
  PlistPtr root(raw);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;

  plist_t node = plist_dict_get_item(root.get(), std::string(key).c_str());
  if (!node) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      if (!text) return std::nullopt;
      // Copied by length while the tree is still alive, since text points into it.
      return std::string(text, static_cast<std::size_t>(length));
    }
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return std::string(value ? "true" : "false");
    }
    case PLIST_UINT: {
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      return number_text(value);
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return number_text(value);
    }
    default: return std::nullopt;
  }
}

}  // namespace tessaly::platform
