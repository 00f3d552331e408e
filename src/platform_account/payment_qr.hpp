#pragma once

// The QR code of a payment address, drawn as SVG. Pure computation: no file, session or network.

#include <string>
#include <string_view>

#include <qrcodegen/qrcodegen.hpp>

#include "core/result.hpp"

namespace tessaly::platform_account {

inline constexpr int kQrQuietZone = 4;
inline constexpr int kQrMinimumPixels = 220;

// The symbol of `content`'s bytes at level M exactly: the fewest-bit segments, the smallest version
// that holds them, the mask of lowest penalty. "生成二维码失败: data too long" beyond version 40.
core::Result<qrcodegen::QrCode> encode_payment_qr(std::string_view content);

// Pixels per module: ceil(220 / (modules + 8)), at least 1.
int qr_module_pixels(int modules);

// The SVG text of `code`: a white square with the quiet zone and one black path of module squares.
std::string qr_svg(const qrcodegen::QrCode& code);

core::Result<std::string> payment_qr_svg(std::string_view content);

}  // namespace tessaly::platform_account
