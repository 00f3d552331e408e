/*
 * Tests the splitting of payment text into QR segments, the choice of QR version and the SVG drawn
 * from the result. The segmenter is compared with a slow search over every split, the encoder with
 * capacities at their exact limits. The SVG is parsed back into modules and compared with the code
 * encoded from the same content, so the picture itself is checked and not just the data behind it.
 */
#include "platform_account/payment_qr.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/svg_qr.hpp"
#include "platform_account/qr_segmenter.hpp"

namespace tessaly::platform_account {
namespace {

using qrcodegen::QrCode;

// After a failure this returns 0, which no QR code has as its version, so the caller's comparison
// fails too and no error result is dereferenced.
int version_of(const std::string& content) {
  auto code = encode_payment_qr(content);
  EXPECT_TRUE(code.ok()) << content.size() << " bytes: " << code.error();
  return code.ok() ? code->getVersion() : 0;
}

// Byte mode takes any character. The alphanumeric set has no lowercase letters, so 'a' fits Byte
// alone, while '7' fits all three modes.
bool fits(QrMode mode, char c) {
  const std::string_view alnum = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
  if (mode == QrMode::Numeric) return c >= '0' && c <= '9';
  if (mode == QrMode::Alphanumeric) return c != '\0' && alnum.find(c) != std::string_view::npos;
  return true;
}

// The fewest bits over every split into segments and every mode per segment.
long long exhaustive_bits(const std::string& text, int version) {
  const std::size_t n = text.size();
  // best[i] is the cheapest encoding of the text from i to the end. Filling it backwards means
  // that best[j] is final whenever a smaller i reads it.
  std::vector<long long> best(n + 1, std::numeric_limits<long long>::max());
  best[n] = 0;
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = i + 1; j <= n; ++j) {
      for (QrMode mode : {QrMode::Numeric, QrMode::Alphanumeric, QrMode::Byte}) {
        if (!std::all_of(text.begin() + i, text.begin() + j, [&](char c) { return fits(mode, c); })) continue;
        // The run is priced alone with begin 0, so the sum relies on costs adding up over runs and
        // not depending on where a run starts.
        const long long bits = encoded_bits({QrRun{mode, 0, j - i}}, version) + best[j];
        best[i] = std::min(best[i], bits);
      }
    }
  }
  return best[0];
}

TEST(QrSegmenter, MatchesTheExhaustiveOptimumOnMixedTexts) {
  // The fixed seed gives the same texts in each run, so a failure can be repeated.
  std::mt19937 random(20261216);
  // Mixes characters for all three modes, including a lone 0xE4 byte that is not valid UTF-8 and
  // fits Byte alone.
  const std::string alphabet = "0123AZ:a\xe4";
  for (int round = 0; round < 400; ++round) {
    std::string text(1 + random() % 14, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    // The width of the length field changes at versions 10 and 27, so the best split can differ
    // between these three.
    for (int version : {1, 10, 27}) {
      const auto runs = optimal_runs(text, version);
      // Runs must be non-empty and follow each other without gap or overlap; next is where the
      // coming run has to begin.
      std::size_t next = 0;
      for (const QrRun& run : runs) {
        ASSERT_EQ(run.begin, next) << text;
        ASSERT_GT(run.length, 0u);
        for (std::size_t i = run.begin; i < run.begin + run.length; ++i) ASSERT_TRUE(fits(run.mode, text[i])) << text;
        next += run.length;
      }
      ASSERT_EQ(next, text.size()) << text;
      // Compares costs and not the runs themselves, because different splits can tie.
      ASSERT_EQ(encoded_bits(runs, version), exhaustive_bits(text, version)) << text << " at version " << version;
    }
  }
}

TEST(QrSegmenter, SplitsOnlyWhereItPays) {
  struct Case {
    std::string text;
    std::vector<QrMode> modes;
  };
  // A new segment costs a header. At version 1 "ab1cd" takes 52 bits as one byte run but 74 as
  // three runs. For "a" and forty sevens, splitting takes 20 + 148 = 168 bits against 340.
  const std::vector<Case> cases = {
      {"", {}},
      {"0123456789", {QrMode::Numeric}},
      {"HTTPS://PAY.EXAMPLE/A1", {QrMode::Alphanumeric}},
      {"ab1cd", {QrMode::Byte}},
      {"a" + std::string(40, '7'), {QrMode::Byte, QrMode::Numeric}},
      {std::string("a\0b", 3), {QrMode::Byte}},
      {"\xe4\xb8\xad"
       "12345678901234567890",
       {QrMode::Byte, QrMode::Numeric}},
  };
  for (const Case& c : cases) {
    std::vector<QrMode> modes;
    for (const QrRun& run : optimal_runs(c.text, 1)) modes.push_back(run.mode);
    EXPECT_EQ(modes, c.modes) << c.text;
  }
}

TEST(PaymentQr, SmallestVersionAtLevelM) {
  struct Case {
    std::string content;
    int version;
  };
  // Version 1 at level M holds 128 bits: 14 letters need 12 + 112 = 124, and 15 need 132. Version
  // 40 holds 18672 bits, which 5596 digits fill exactly.
  const std::vector<Case> cases = {
      {"", 1},
      {std::string(14, 'a'), 1},
      {std::string(15, 'a'), 2},
      // One letter and a digit run: the library's one-mode choice would need version 3.
      {"a" + std::string(40, '7'), 2},
      {std::string(2331, 'a'), 40},
      {std::string(5596, '9'), 40},
      {std::string("\0\0\0", 3), 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(version_of(c.content), c.version) << c.content.size() << " bytes";
    auto code = encode_payment_qr(c.content);
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(code->getErrorCorrectionLevel(), QrCode::Ecc::MEDIUM) << "no boosting: " << c.content.size();
  }
  // As one byte segment the 41 characters need 340 bits, above the 224 of version 2, whereas the
  // split form needs 168.
  EXPECT_EQ(QrCode::encodeText(("a" + std::string(40, '7')).c_str(), QrCode::Ecc::MEDIUM).getVersion(), 3);
}

TEST(PaymentQr, ContentBeyondVersion40Fails) {
  // The first two are one character past the byte and digit limits tested above.
  for (const std::string& content :
       {std::string(2332, 'a'), std::string(5597, '9'), std::string(4000, 'A'), std::string(1 << 20, '1')}) {
    auto svg = payment_qr_svg(content);
    ASSERT_FALSE(svg.ok()) << content.size();
    EXPECT_EQ(svg.error(), "生成二维码失败: data too long");
  }
}

TEST(PaymentQr, ModuleSizeKeepsTheImageAtLeast220Pixels) {
  EXPECT_EQ(qr_module_pixels(21), 8);
  EXPECT_EQ(qr_module_pixels(29), 6);
  EXPECT_EQ(qr_module_pixels(177), 2);
  // The 8 extra modules are a margin of four on each side. The size must be the smallest that
  // reaches 220: for 21 modules, 29 * 8 = 232 but 29 * 7 = 203.
  for (int version = 1; version <= 40; ++version) {
    const int modules = 17 + 4 * version;
    const int u = qr_module_pixels(modules);
    EXPECT_GE((modules + 8) * u, 220);
    EXPECT_LT((modules + 8) * (u - 1), 220);
  }
}

TEST(PaymentQr, SvgIsTheFixedFrameAndOneSquarePerDarkModule) {
  // The contents range from empty to the version 40 limit. The one with markup characters would
  // disturb the SVG if the text were copied into it.
  for (const std::string& content : {std::string(), std::string("weixin://wxpay/bizpayurl?pr=Xy7Q2aB"),
                                     std::string("<script>alert('\"&')</script>]]>"), std::string(2331, 'z')}) {
    auto code = encode_payment_qr(content);
    ASSERT_TRUE(code.ok());
    auto svg = payment_qr_svg(content);
    ASSERT_TRUE(svg.ok());
    const fakes::SvgQr read = fakes::read_svg_qr(*svg);
    ASSERT_EQ(read.problem, "") << content.size();
    const int modules = code->getSize();
    EXPECT_EQ(read.unit, qr_module_pixels(modules));
    EXPECT_EQ(read.pixels, (modules + 8) * read.unit);
    ASSERT_EQ(read.dark.size(), static_cast<std::size_t>(modules));
    // getModule takes x before y, while the parsed picture is indexed by row first.
    for (int row = 0; row < modules; ++row)
      for (int column = 0; column < modules; ++column)
        ASSERT_EQ(read.dark[row][column], code->getModule(column, row)) << row << "," << column;
    // Reads the level from the drawn modules, independently of what the encoder reports.
    EXPECT_EQ(fakes::format_level(read.dark), 'M');
  }
  EXPECT_EQ(fakes::read_svg_qr(payment_qr_svg("").value()).pixels, 232);
  EXPECT_EQ(fakes::read_svg_qr(payment_qr_svg(std::string(2331, 'a')).value()).pixels, 370);
}

}  // namespace
}  // namespace tessaly::platform_account
