#pragma once

// A downloaded update package, kept in an unnamed file instead of in memory.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tessaly::updater {

// A downloaded package, kept in a file without a name (O_TMPFILE) in the folder it is downloaded
// to: the bytes go to the disk as they arrive instead of into memory, and neither a failed download
// nor an ended process leaves a file behind. Written front to back, then read through fd().
class PackageBytes {
 public:
  PackageBytes() = default;
  PackageBytes(std::string_view bytes);  // NOLINT: a copy in a memory file, for small buffers
  PackageBytes(const char* bytes) : PackageBytes(std::string_view(bytes)) {}
  PackageBytes(PackageBytes&& other) noexcept;
  PackageBytes& operator=(PackageBytes&& other) noexcept;
  PackageBytes(const PackageBytes&) = delete;
  PackageBytes& operator=(const PackageBytes&) = delete;
  ~PackageBytes();

  // An empty package file in `folder`, which is made when it is missing.
  static core::Result<PackageBytes> create_in(const std::filesystem::path& folder);

  // Appends at the end; on failure the text says why and the size is what was written before.
  core::Status append(const char* data, std::size_t length);

  // The whole package mapped read-only, for a reader that needs it at once; unmapped with it.
  class Mapping {
   public:
    Mapping() = default;
    Mapping(Mapping&& other) noexcept;
    Mapping& operator=(Mapping&& other) noexcept;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping();
    std::string_view view() const { return {data_, size_}; }

   private:
    friend class PackageBytes;
    char* data_ = nullptr;
    std::size_t size_ = 0;
  };
  core::Result<Mapping> map() const;

  // The file, read from the start by whoever reads it; -1 for an empty package without one.
  int fd() const { return fd_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  PackageBytes(int fd, std::filesystem::path folder) : fd_(fd), folder_(std::move(folder)) {}

  int fd_ = -1;
  std::size_t size_ = 0;
  std::filesystem::path folder_;  // named in failure texts
};

}  // namespace tessaly::updater
