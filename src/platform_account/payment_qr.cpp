/*
 * Turns payment text into a QR symbol and draws it as SVG. payment_qr_svg chains the two halves:
 * encode_payment_qr settles segments and version, then qr_svg walks the module grid at the pixel
 * size qr_module_pixels gives. Text that does not fit comes back as an error value rather than the
 * library's data_too_long exception.
 */
#include "platform_account/payment_qr.hpp"

#include <array>
#include <charconv>
#include <utility>

#include "platform_account/qr_segmenter.hpp"

namespace tessaly::platform_account {
namespace {

using qrcodegen::QrCode;

constexpr const char* kTooLong = "生成二维码失败: data too long";
// The most a version-40 symbol at level M holds of the densest mode (digits).
constexpr std::size_t kMostDigits = 5596;

struct VersionBand {
  int first;
  int last;
};
// Versions that share their character-count widths.
constexpr std::array<VersionBand, 3> kBands = {{{1, 9}, {10, 26}, {27, 40}}};

void append_number(std::string& out, int value) {
  // Twelve characters hold the longest 32-bit int, the eleven of -2147483648, so the conversion's
  // error code can be ignored.
  std::array<char, 12> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  (void)ec;
  out.append(digits.data(), end);
}

}  // namespace

core::Result<QrCode> encode_payment_qr(std::string_view content) {
  // Passing this early check proves nothing yet: 5000 letters get through and are refused only
  // after the last band.
  if (content.size() > kMostDigits) return core::err(kTooLong);
  for (const VersionBand& band : kBands) {
    // Count widths decide what switching modes costs, so the split is worked out anew for each
    // band tried.
    const auto segments = make_segments(content, optimal_runs(content, band.first));
    try {
      // Without boosting the level stays M even where the symbol would hold a higher one.
      return QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, band.first, band.last, -1, false);
    } catch (const qrcodegen::data_too_long&) {
      // The next band's wider counts may still fit.
    }
  }
  return core::err(kTooLong);
}

int qr_module_pixels(int modules) {
  const int span = modules + 2 * kQrQuietZone;
  // Integer ceiling: 25 modules give span 33 and (220 + 32) / 33 = 7, so the image is 231 pixels
  // wide.
  const int pixels = (kQrMinimumPixels + span - 1) / span;
  return pixels < 1 ? 1 : pixels;
}

std::string qr_svg(const QrCode& code) {
  const int modules = code.getSize();
  const int u = qr_module_pixels(modules);
  const int side = (modules + 2 * kQrQuietZone) * u;

  std::string out;
  out.reserve(400 + static_cast<std::size_t>(modules) * static_cast<std::size_t>(modules) * 12);
  out +=
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"";
  append_number(out, side);
  out += "\" height=\"";
  append_number(out, side);
  out += "\" viewBox=\"0 0 ";
  append_number(out, side);
  out += ' ';
  append_number(out, side);
  out += "\" shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" width=\"";
  append_number(out, side);
  out += "\" height=\"";
  append_number(out, side);
  out += "\" fill=\"#fff\"/><path fill=\"#000\" d=\"";

  // A relative subpath, reusable after any absolute M: u = 7 gives "h7v7h-7z", that is right,
  // down, left, close.
  std::string square = "h";
  append_number(square, u);
  square += 'v';
  append_number(square, u);
  square += "h-";
  append_number(square, u);
  square += 'z';
  for (int row = 0; row < modules; ++row) {
    for (int column = 0; column < modules; ++column) {
      if (!code.getModule(column, row)) continue;
      out += 'M';
      // The quiet zone shifts the origin: with u = 7, module (0, 0) starts at 28 28.
      append_number(out, (column + kQrQuietZone) * u);
      out += ' ';
      append_number(out, (row + kQrQuietZone) * u);
      out += square;
    }
  }
  out += "\"/></svg>\n";
  return out;
}

core::Result<std::string> payment_qr_svg(std::string_view content) {
  auto code = encode_payment_qr(content);
  if (!code.ok()) return std::move(code).take_error();
  return qr_svg(*code);
}

}  // namespace tessaly::platform_account
