#pragma once

#include <filesystem>
#include <string>

namespace tessaly::fakes {

// The whole file as bytes ("" when it cannot be opened).
std::string read_file(const std::filesystem::path& p);

// Writes `bytes` to `p`, replacing it, after making its parent folders.
void write_file(const std::filesystem::path& p, const std::string& bytes);

// The permission bits of `p` (0xFFFF when it cannot be stat'ed).
unsigned mode_of(const std::filesystem::path& p);

}  // namespace tessaly::fakes
