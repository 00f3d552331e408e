#pragma once

// Reads back the QR symbol that the payment SVG draws: the frame's size and, from the one path of
// squares "M{x} {y}h{u}v{u}h-{u}z", the module grid inside a quiet zone of 4 modules.

#include <string>
#include <vector>

namespace tessaly::fakes {

struct SvgQr {
  int pixels = 0;                       // width = height = viewBox size
  int unit = 0;                         // pixels per module
  std::vector<std::vector<bool>> dark;  // [row][column]
  std::string problem;                  // empty when the SVG has the expected form
};

SvgQr read_svg_qr(const std::string& svg);

// The error-correction level that the symbol's format information names ('L', 'M', 'Q', 'H'),
// or '?' when its two copies differ or fail the BCH check.
char format_level(const std::vector<std::vector<bool>>& dark);

}  // namespace tessaly::fakes
