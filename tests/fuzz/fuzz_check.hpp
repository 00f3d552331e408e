#pragma once

// Property checks of the fuzz targets: a failed check prints what failed and aborts, which
// libFuzzer reports as a crash with its input and the corpus replay as a failed test.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tessaly::fuzz {

[[noreturn]] inline void property_failed(const char* what, const char* file, int line, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  if (!detail.empty()) std::fprintf(stderr, "%s\n", detail.c_str());
  std::fflush(stderr);
  std::abort();
}

// The text with bytes outside printable ASCII escaped, for failure messages.
inline std::string printable(std::string_view text, std::size_t limit = 400) {
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  if (text.size() > limit) out += "...";
  return out;
}

// Reads the fuzz input from the front, for targets that need several values out of one input.
class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size) : data_(reinterpret_cast<const char*>(data)), size_(size) {}
  std::uint8_t byte() { return pos_ < size_ ? static_cast<std::uint8_t>(data_[pos_++]) : 0; }
  // The rest of the input.
  std::string_view rest() {
    std::string_view out(data_ + pos_, size_ - pos_);
    pos_ = size_;
    return out;
  }
  // Up to the next occurrence of `separator` (consumed), or the rest.
  std::string_view until(std::string_view separator) {
    std::string_view all(data_ + pos_, size_ - pos_);
    std::size_t at = all.find(separator);
    if (at == std::string_view::npos) return rest();
    pos_ += at + separator.size();
    return all.substr(0, at);
  }

 private:
  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace tessaly::fuzz

#define FUZZ_CHECK(cond, detail)                                                        \
  do {                                                                                  \
    if (!(cond)) ::tessaly::fuzz::property_failed(#cond, __FILE__, __LINE__, (detail)); \
  } while (0)
