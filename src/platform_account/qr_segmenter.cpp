/*
 * Finds the cheapest split of a byte string into QR segments by dynamic programming, then measures
 * that split or turns it into library segments. optimal_runs keeps, for each mode, the lowest cost
 * of the bytes so far with the last one in that mode, and walks the recorded choices backwards to
 * recover the runs. Its result feeds encoded_bits and make_segments, which must get the same
 * version and the same bytes respectively.
 */
#include "platform_account/qr_segmenter.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <string>

namespace tessaly::platform_account {
namespace {

using qrcodegen::QrSegment;

// Must follow the order of the QrMode enumerators: index() turns a mode into a position, and
// kModes[...] turns it back.
constexpr std::array<QrMode, 3> kModes = {QrMode::Numeric, QrMode::Alphanumeric, QrMode::Byte};
// Marks a mode that cannot hold the last byte. Test for it before adding, since a sum would
// overflow.
constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();
constexpr std::string_view kAlphanumeric = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";

const QrSegment::Mode& library_mode(QrMode mode) {
  switch (mode) {
    case QrMode::Numeric: return QrSegment::Mode::NUMERIC;
    case QrMode::Alphanumeric: return QrSegment::Mode::ALPHANUMERIC;
    case QrMode::Byte: break;
  }
  return QrSegment::Mode::BYTE;
}

bool encodable(QrMode mode, unsigned char byte) {
  switch (mode) {
    case QrMode::Numeric: return byte >= '0' && byte <= '9';
    case QrMode::Alphanumeric:
      return byte != 0 && kAlphanumeric.find(static_cast<char>(byte)) != std::string_view::npos;
    case QrMode::Byte: break;
  }
  return true;
}

// Costs are counted in sixths of a bit: a digit takes 10/3 bits, an alphanumeric character 11/2.
// A segment's data rounds up to whole bits, which is exact for both modes.
std::int64_t unit_cost(QrMode mode) {
  switch (mode) {
    case QrMode::Numeric: return 20;
    case QrMode::Alphanumeric: return 33;
    case QrMode::Byte: break;
  }
  return 48;
}

// The 4-bit mode indicator and the character count, in sixths. A byte segment at version 1 costs
// (4 + 8) * 6 = 72.
std::int64_t header_cost(QrMode mode, int version) { return (4 + library_mode(mode).numCharCountBits(version)) * 6; }

// Rounds up to a multiple of 6: one digit, 20, becomes 24 or 4 bits; two digits, 40, become 42 or
// 7 bits.
std::int64_t whole_bits(std::int64_t sixths) { return (sixths + 5) / 6 * 6; }

std::size_t index(QrMode mode) { return static_cast<std::size_t>(mode); }

}  // namespace

std::vector<QrRun> optimal_runs(std::string_view bytes, int version) {
  const std::size_t n = bytes.size();
  if (n == 0) return {};
  constexpr std::size_t kStart = 3;  // no segment before the first byte
  // came_from[i][m]: the mode of the segment holding byte i - 1 when byte i ends a run in mode m
  // (m itself when the segment goes on), kStart for the first byte.
  std::vector<std::array<std::size_t, 3>> came_from(n);
  std::array<std::int64_t, 3> cost{kNone, kNone, kNone};
  for (std::size_t i = 0; i < n; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    std::array<std::int64_t, 3> next{kNone, kNone, kNone};
    for (QrMode mode : kModes) {
      if (!encodable(mode, byte)) continue;
      const std::size_t m = index(mode);
      std::int64_t best = kNone;
      std::size_t from = kStart;
      if (i == 0) {
        best = header_cost(mode, version);
      } else {
        // Staying in the mode is tried first and a switch must be strictly cheaper, so a tie adds
        // no segment.
        if (cost[m] != kNone) {
          best = cost[m];
          from = m;
        }
        for (QrMode previous : kModes) {
          const std::size_t k = index(previous);
          if (k == m || cost[k] == kNone) continue;
          // The segment left behind is padded to whole bits before the new header starts.
          const std::int64_t switched = whole_bits(cost[k]) + header_cost(mode, version);
          if (switched < best) {
            best = switched;
            from = k;
          }
        }
      }
      // `best` is finite here: byte mode accepts every byte, so at least one earlier cost can
      // always be extended.
      next[m] = best + unit_cost(mode);
      came_from[i][m] = from;
    }
    cost = next;
  }

  // Byte mode is a valid start for the comparison because its cost is always finite.
  std::size_t mode = index(QrMode::Byte);
  for (QrMode candidate : kModes) {
    const std::size_t m = index(candidate);
    if (cost[m] != kNone && whole_bits(cost[m]) < whole_bits(cost[mode])) mode = m;
  }
  std::vector<QrRun> reversed;
  std::size_t end = n;
  // For "A1" at version 1, one alphanumeric run costs 78 + 33 + 33 = 144, or 24 bits, against 28
  // in byte mode. The walk stays in that mode at byte 1 and meets kStart at byte 0, giving one run
  // of length 2. kStart equals no mode, so the first run is always closed.
  for (std::size_t i = n; i-- > 0;) {
    const std::size_t from = came_from[i][mode];
    if (from != mode) {
      reversed.push_back(QrRun{kModes[mode], i, end - i});
      end = i;
      mode = from;
    }
  }
  return {reversed.rbegin(), reversed.rend()};
}

long long encoded_bits(const std::vector<QrRun>& runs, int version) {
  long long bits = 0;
  for (const QrRun& run : runs) {
    const auto length = static_cast<long long>(run.length);
    bits += 4 + library_mode(run.mode).numCharCountBits(version);
    switch (run.mode) {
      // Three digits take 10 bits, a remaining one 4 and a remaining two 7: five digits give 10 +
      // 7 = 17.
      case QrMode::Numeric: bits += length / 3 * 10 + (length % 3 == 0 ? 0 : length % 3 == 1 ? 4 : 7); break;
      // Pairs take 11 bits and a single last character 6, so three characters give 17.
      case QrMode::Alphanumeric: bits += length / 2 * 11 + length % 2 * 6; break;
      case QrMode::Byte: bits += length * 8; break;
    }
  }
  return bits;
}

std::vector<QrSegment> make_segments(std::string_view bytes, const std::vector<QrRun>& runs) {
  std::vector<QrSegment> segments;
  segments.reserve(runs.size());
  for (const QrRun& run : runs) {
    const std::string_view part = bytes.substr(run.begin, run.length);
    switch (run.mode) {
      // Digits and alphanumeric characters hold no NUL, so their C strings are whole.
      case QrMode::Numeric: segments.push_back(QrSegment::makeNumeric(std::string(part).c_str())); break;
      case QrMode::Alphanumeric: segments.push_back(QrSegment::makeAlphanumeric(std::string(part).c_str())); break;
      case QrMode::Byte:
        // Passed with an explicit length, so NUL bytes survive.
        segments.push_back(QrSegment::makeBytes(std::vector<std::uint8_t>(part.begin(), part.end())));
        break;
    }
  }
  return segments;
}

}  // namespace tessaly::platform_account
