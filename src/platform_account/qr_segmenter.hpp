#pragma once

// Splits a text's bytes into numeric, alphanumeric and byte segments with the fewest bits for one
// version band (the character-count widths change at versions 10 and 27).

#include <cstddef>
#include <string_view>
#include <vector>

#include <qrcodegen/qrcodegen.hpp>

namespace tessaly::platform_account {

enum class QrMode { Numeric, Alphanumeric, Byte };

// One segment: `length` bytes from `begin`, all encodable in `mode`.
struct QrRun {
  QrMode mode;
  std::size_t begin;
  std::size_t length;
};

// The runs of the shortest encoding of `bytes` at `version` (empty for no bytes). Ties keep the
// longer segment. Bytes outside ASCII, and NUL, are byte mode.
std::vector<QrRun> optimal_runs(std::string_view bytes, int version);

// The bits of the segments' headers and data at `version`.
long long encoded_bits(const std::vector<QrRun>& runs, int version);

std::vector<qrcodegen::QrSegment> make_segments(std::string_view bytes, const std::vector<QrRun>& runs);

}  // namespace tessaly::platform_account
