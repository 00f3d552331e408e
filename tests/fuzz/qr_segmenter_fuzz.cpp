// The QR segmenter: its runs cover the bytes in order, each in a mode that can hold it, with the
// bit count that qrcodegen gives for the segments; on inputs of up to 12 bytes that count is the
// minimum over every split into segments and every mode of each (brute force), in each of the
// three bands of character-count widths.

#include <algorithm>
#include <climits>

#include "fuzz_check.hpp"
#include "platform_account/qr_segmenter.hpp"

using namespace tessaly;
using platform_account::QrMode;

namespace {

constexpr std::string_view kAlphanumeric = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";

bool holds(QrMode mode, unsigned char c) {
  switch (mode) {
    case QrMode::Numeric: return c >= '0' && c <= '9';
    case QrMode::Alphanumeric: return c != 0 && kAlphanumeric.find(static_cast<char>(c)) != std::string_view::npos;
    case QrMode::Byte: return true;
  }
  return false;
}

// Header and data bits of one segment of `n` characters, from the standard's tables.
long long segment_bits(QrMode mode, std::size_t n, int version) {
  const int band = version <= 9 ? 0 : version <= 26 ? 1 : 2;
  const int count_bits[3][3] = {{10, 12, 14}, {9, 11, 13}, {8, 16, 16}};
  const auto m = static_cast<int>(mode);
  long long data = 0;
  switch (mode) {
    case QrMode::Numeric: data = static_cast<long long>(n / 3 * 10 + (n % 3 == 1 ? 4 : n % 3 == 2 ? 7 : 0)); break;
    case QrMode::Alphanumeric: data = static_cast<long long>(n / 2 * 11 + (n % 2) * 6); break;
    case QrMode::Byte: data = static_cast<long long>(n * 8); break;
  }
  return 4 + count_bits[m][band] + data;
}

long long cheapest_segment(std::string_view s, int version) {
  long long best = LLONG_MAX;
  for (QrMode mode : {QrMode::Numeric, QrMode::Alphanumeric, QrMode::Byte}) {
    if (std::all_of(s.begin(), s.end(), [&](char c) { return holds(mode, static_cast<unsigned char>(c)); }))
      best = std::min(best, segment_bits(mode, s.size(), version));
  }
  return best;
}

// Every split: bit i of `cuts` set cuts between bytes i and i + 1.
long long brute_force(std::string_view s, int version) {
  long long best = LLONG_MAX;
  const std::size_t splits = std::size_t{1} << (s.size() - 1);
  for (std::size_t cuts = 0; cuts < splits; ++cuts) {
    long long total = 0;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (i + 1 == s.size() || (cuts >> i & 1)) {
        total += cheapest_segment(s.substr(begin, i + 1 - begin), version);
        begin = i + 1;
      }
    }
    best = std::min(best, total);
  }
  return best;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 4096));
  for (int version : {1, 9, 10, 26, 27, 40}) {
    const auto runs = platform_account::optimal_runs(bytes, version);
    std::size_t at = 0;
    for (const auto& run : runs) {
      FUZZ_CHECK(run.begin == at && run.length > 0, fuzz::printable(bytes));
      for (std::size_t i = run.begin; i < run.begin + run.length; ++i)
        FUZZ_CHECK(holds(run.mode, static_cast<unsigned char>(bytes[i])), fuzz::printable(bytes));
      at += run.length;
    }
    FUZZ_CHECK(at == bytes.size(), fuzz::printable(bytes));
    const long long bits = platform_account::encoded_bits(runs, version);
    const auto segments = platform_account::make_segments(bytes, runs);
    // -1: a segment is too long for the version's count field; no symbol of the band holds it.
    const int library_bits = qrcodegen::QrSegment::getTotalBits(segments, version);
    FUZZ_CHECK(library_bits == -1 || library_bits == bits, fuzz::printable(bytes));
    if (!bytes.empty() && bytes.size() <= 12) {
      const long long best = brute_force(bytes, version);
      FUZZ_CHECK(bits == best, fuzz::printable(bytes) + " at version " + std::to_string(version) + ": " +
                                   std::to_string(bits) + " bits, best " + std::to_string(best));
    }
  }
  return 0;
}
