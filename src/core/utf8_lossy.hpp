#pragma once

// Turning arbitrary bytes into valid UTF-8 text.

#include <string>
#include <string_view>

namespace tessaly::core {

// Bytes as UTF-8 text: every maximal ill-formed subsequence becomes one U+FFFD, valid text is
// returned unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tessaly::core
