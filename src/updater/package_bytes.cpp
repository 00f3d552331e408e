/*
 * Holds the bytes of an update package in a file that has no name, and owns its descriptor.
 * create_in() opens the file on disk, append() writes at the descriptor's current offset and
 * counts the bytes in `size_`, and map() or fd() gives them to a reader. Appending relies on the
 * offset standing at the end, so all of it must come before a reader moves the offset of fd() or
 * of a duplicate.
 */
#include "updater/package_bytes.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "transaction/read_guard.hpp"

namespace tessaly::updater {
namespace fs = std::filesystem;
using files::os_error_text;

// A constructor has no Result to return, so a memory file that cannot be made or filled is
// reported as std::bad_alloc.
PackageBytes::PackageBytes(std::string_view bytes) {
  fd_ = ::memfd_create("tessaly-package", MFD_CLOEXEC);
  if (fd_ < 0 || !append(bytes.data(), bytes.size()).ok()) throw std::bad_alloc();
}

// The source is left with descriptor -1 and size 0, so its destructor closes nothing and the file
// has one owner.
PackageBytes::PackageBytes(PackageBytes&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)), folder_(std::move(other.folder_)) {}

PackageBytes& PackageBytes::operator=(PackageBytes&& other) noexcept {
  if (this != &other) {
    // `dropped` takes over the old descriptor and closes it at the end of this block.
    PackageBytes dropped(std::move(*this));
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
    folder_ = std::move(other.folder_);
  }
  return *this;
}

PackageBytes::~PackageBytes() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<PackageBytes> PackageBytes::create_in(const fs::path& folder) {
  if (int error = files::make_dirs(folder); error != 0)
    return core::err(
        fmt::format("cannot create the folder {} for the update package: {}", folder.string(), os_error_text(error)));
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // EOPNOTSUPP comes from a file system without O_TMPFILE, EISDIR from a kernel that does not know
  // the flag and sees a folder opened for writing. Other errors, such as a full disk, would also
  // hit a named file and are reported below.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    // A file system without unnamed files: a named one, unlinked as soon as it is open.
    const fs::path named = folder / fmt::format(".package-{}.part", core::new_uuid_simple());
    fd = ::open(named.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::unlink(named.c_str());
  }
  if (fd < 0)
    return core::err(
        fmt::format("cannot create the update package file in {}: {}", folder.string(), os_error_text(errno)));
  return PackageBytes(fd, folder);
}

core::Status PackageBytes::append(const char* data, std::size_t length) {
  if (length == 0) return {};
  if (fd_ < 0) return core::err("the update package has no file to be written to");
  // Written as a subtraction because `size_ + length` could wrap around and pass the test.
  if (length > std::numeric_limits<std::size_t>::max() - size_)
    return core::err("the update package is larger than this system can address");
  // `size_` grows only after the whole piece is written. Cutting the file and moving the offset
  // back belong together: without the seek, the next append would leave a gap of zeros.
  if (int error = files::write_all(fd_, std::string_view(data, length), folder_); error != 0) {
    // What a short write put there is cut off again, so the file holds what size() says.
    if (::ftruncate(fd_, static_cast<off_t>(size_)) == 0) ::lseek(fd_, static_cast<off_t>(size_), SEEK_SET);
    return core::err(fmt::format("cannot write the update package in {}: {}", folder_.string(), os_error_text(error)));
  }
  size_ += length;
  return {};
}

PackageBytes::Mapping::Mapping(Mapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PackageBytes::Mapping& PackageBytes::Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    Mapping dropped(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

PackageBytes::Mapping::~Mapping() {
  if (data_) ::munmap(data_, size_);
}

core::Result<PackageBytes::Mapping> PackageBytes::map() const {
  Mapping mapping;
  // mmap() refuses a length of 0, so an empty package gives an empty mapping, whose destructor has
  // nothing to unmap.
  if (size_ == 0) return mapping;
  // The mapping does not depend on the descriptor staying open, so it may outlive this object. It
  // covers the bytes counted now, not later appends.
  void* data = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
  if (data == MAP_FAILED)
    return core::err(fmt::format("cannot read the update package back: {}", os_error_text(errno)));
  mapping.data_ = static_cast<char*>(data);
  mapping.size_ = size_;
  return mapping;
}

}  // namespace tessaly::updater
