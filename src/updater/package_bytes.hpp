#pragma once

#include <cstddef>
#include <string_view>

namespace tessaly::updater {

// A downloaded package held in memory as one buffer. It grows in anonymous mappings that the
// kernel moves page by page (mremap), never by copying into a second buffer, so a package whose
// length is not announced peaks at about its own size, as one sized in advance does.
class PackageBytes {
 public:
  PackageBytes() = default;
  PackageBytes(std::string_view bytes);  // NOLINT: a copy, for small buffers
  PackageBytes(const char* bytes) : PackageBytes(std::string_view(bytes)) {}
  PackageBytes(PackageBytes&& other) noexcept;
  PackageBytes& operator=(PackageBytes&& other) noexcept;
  PackageBytes(const PackageBytes&) = delete;
  PackageBytes& operator=(const PackageBytes&) = delete;
  ~PackageBytes();

  // Room for `total` bytes in all; false when the memory cannot be had.
  bool reserve(std::size_t total);
  // Appends, growing the room as needed; false (and nothing appended) when it cannot grow.
  bool append(const char* data, std::size_t length);

  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // bytes mapped, a multiple of the page size
};

}  // namespace tessaly::updater
