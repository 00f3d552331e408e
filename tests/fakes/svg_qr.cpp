/*
 * Turns the payment SVG into a grid of dark modules and reads the error-correction level from such
 * a grid. read_svg_qr checks the frame, collects the squares, derives the grid size from their
 * unit and then places them; a stage that fails sets `problem` and returns. `dark` may then be
 * empty or partly filled, so look at `problem` before passing it to format_level.
 */
#include "fakes/svg_qr.hpp"

#include <regex>

namespace tessaly::fakes {
namespace {

// Reads one to six digits up to `end`; the limit keeps std::stoi within int. On success `at` rests
// on `end` itself, on failure `at` and `value` are unchanged.
bool digits_at(const std::string& text, std::size_t& at, char end, int& value) {
  const std::size_t stop = text.find(end, at);
  if (stop == std::string::npos || stop == at || stop - at > 6) return false;
  for (std::size_t i = at; i < stop; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  value = std::stoi(text.substr(at, stop - at));
  at = stop;
  return true;
}

}  // namespace

SvgQr read_svg_qr(const std::string& svg) {
  SvgQr out;
  const std::size_t path_begin = svg.find(" d=\"");
  const std::size_t path_end = path_begin == std::string::npos ? path_begin : svg.find('"', path_begin + 4);
  if (path_end == std::string::npos) {
    out.problem = "no path";
    return out;
  }
  const std::string path = svg.substr(path_begin + 4, path_end - path_begin - 4);
  // The frame, with the path's data left out (a pattern over all of it would overflow std::regex).
  const std::string frame = svg.substr(0, path_begin + 4) + svg.substr(path_end);
  static const std::regex kFrame(
      "<\\?xml version=\"1\\.0\" encoding=\"UTF-8\"\\?>\n"
      "<svg xmlns=\"http://www\\.w3\\.org/2000/svg\" version=\"1\\.1\" width=\"(\\d+)\" height=\"(\\d+)\" "
      "viewBox=\"0 0 (\\d+) (\\d+)\" shape-rendering=\"crispEdges\">"
      "<rect x=\"0\" y=\"0\" width=\"(\\d+)\" height=\"(\\d+)\" fill=\"#fff\"/>"
      "<path fill=\"#000\" d=\"\"/></svg>\n");
  std::smatch m;
  if (!std::regex_match(frame, m, kFrame)) {
    out.problem = "unexpected frame: " + frame;
    return out;
  }
  for (int group = 2; group <= 6; ++group)
    if (m[group] != m[1]) {
      out.problem = "width, height, viewBox and background differ: " + frame;
      return out;
    }
  out.pixels = std::stoi(m[1]);

  std::vector<std::pair<int, int>> squares;
  for (std::size_t at = 0; at < path.size();) {
    int x = 0, y = 0, w = 0, h = 0, back = 0;
    // Each ++at steps over the letter the previous read stopped on, so the order of the && chain
    // is the grammar: "M32 40h8v8h-8z" gives x=32, y=40, w=h=back=8 and leaves `at` on the 'z'.
    bool ok = path[at] == 'M' && digits_at(path, ++at, ' ', x) && digits_at(path, ++at, 'h', y) &&
              digits_at(path, ++at, 'v', w) && digits_at(path, ++at, 'h', h) && path.compare(at, 2, "h-") == 0 &&
              digits_at(path, at += 2, 'z', back);
    if (!ok || w != h || w != back || (out.unit != 0 && w != out.unit)) {
      out.problem = "not a square sub-path at " + std::to_string(at) + ": " + path.substr(at > 30 ? at - 30 : 0, 60);
      return out;
    }
    out.unit = w;
    squares.emplace_back(x, y);
    ++at;
  }
  if (out.unit == 0 || out.pixels % out.unit != 0) {
    out.problem = "no module size";
    return out;
  }
  // The quiet zone takes 4 modules on each side: 232 pixels at unit 8 are 29 modules, less 8
  // leaves 21. A square at x=32 is then column 32/8-4 = 0.
  const int modules = out.pixels / out.unit - 8;
  out.dark.assign(modules, std::vector<bool>(modules, false));
  for (auto [x, y] : squares) {
    const int column = x / out.unit - 4, row = y / out.unit - 4;
    if (x % out.unit != 0 || y % out.unit != 0 || column < 0 || row < 0 || column >= modules || row >= modules ||
        out.dark[row][column]) {
      out.problem = "square off the grid or drawn twice at " + std::to_string(x) + "," + std::to_string(y);
      return out;
    }
    out.dark[row][column] = true;
  }
  return out;
}

char format_level(const std::vector<std::vector<bool>>& dark) {
  const int size = static_cast<int>(dark.size());
  if (size < 21) return '?';
  auto at = [&](int column, int row) { return dark[row][column] ? 1 : 0; };
  int first = 0, second = 0;
  // ISO/IEC 18004 placement: bit i of the 15 format bits, beside the top-left finder and split
  // between the other two.
  for (int i = 0; i <= 5; ++i) first |= at(8, i) << i;
  // Row 6 and column 6 are skipped, as they carry the timing patterns.
  first |= at(8, 7) << 6 | at(8, 8) << 7 | at(7, 8) << 8;
  for (int i = 9; i < 15; ++i) first |= at(14 - i, 8) << i;
  for (int i = 0; i < 8; ++i) second |= at(size - 1 - i, 8) << i;
  for (int i = 8; i < 15; ++i) second |= at(8, size - 15 + i) << i;
  if (first != second) return '?';
  // After unmasking, the top five bits are data and the low ten their BCH remainder. Read bits
  // 0x77C4 give 0x23D6, so data is 8; the division below yields 0x3D6, which matches, and 8 >> 3 =
  // 1 picks 'L'.
  const int bits = first ^ 0x5412;
  const int data = bits >> 10;
  int remainder = data;
  for (int i = 0; i < 10; ++i) remainder = (remainder << 1) ^ ((remainder >> 9) * 0x537);
  if ((data << 10 | (remainder & 0x3FF)) != bits) return '?';
  static const char kLevels[] = {'M', 'L', 'H', 'Q'};
  return kLevels[data >> 3];
}

}  // namespace tessaly::fakes
