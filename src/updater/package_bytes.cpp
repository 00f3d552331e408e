#include "updater/package_bytes.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace tessaly::updater {
namespace {

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// `n` rounded up to whole pages; 0 when that overflows.
std::size_t whole_pages(std::size_t n) {
  const std::size_t page = page_size();
  if (n > std::numeric_limits<std::size_t>::max() - (page - 1)) return 0;
  return (n + page - 1) / page * page;
}

}  // namespace

PackageBytes::PackageBytes(std::string_view bytes) {
  if (!append(bytes.data(), bytes.size())) throw std::bad_alloc();
}

PackageBytes::PackageBytes(PackageBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

PackageBytes& PackageBytes::operator=(PackageBytes&& other) noexcept {
  if (this != &other) {
    PackageBytes dropped(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

PackageBytes::~PackageBytes() {
  if (data_) ::munmap(data_, capacity_);
}

bool PackageBytes::reserve(std::size_t total) {
  if (total <= capacity_) return true;
  const std::size_t wanted = whole_pages(total);
  if (wanted == 0) return false;
  void* grown = data_ ? ::mremap(data_, capacity_, wanted, MREMAP_MAYMOVE)
                      : ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (grown == MAP_FAILED) return false;
  data_ = static_cast<char*>(grown);
  capacity_ = wanted;
  return true;
}

bool PackageBytes::append(const char* data, std::size_t length) {
  if (length == 0) return true;
  if (length > std::numeric_limits<std::size_t>::max() - size_) return false;
  const std::size_t needed = size_ + length;
  if (needed > capacity_) {
    // Doubling only reserves address space: pages become resident when they are written.
    std::size_t target = capacity_ > needed / 2 ? capacity_ * 2 : needed;
    if (target < 64 * 1024) target = 64 * 1024;
    if (!reserve(target) && !reserve(needed)) return false;
  }
  std::memcpy(data_ + size_, data, length);
  size_ = needed;
  return true;
}

}  // namespace tessaly::updater
