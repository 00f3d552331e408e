/*
 * Pins the codec's two forms to fixed vectors: the padded standard alphabet both ways, and
 * unpadded URL-safe decoding, where malformed text must give an empty optional rather than partial
 * bytes.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace tessaly::core {
namespace {

TEST(Base64, EncodesWithPaddingAndRoundTrips) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  // The bits 111110 111111 1111 plus two zero bits give 62, 63 and 60, so both non-alphanumeric
  // characters appear.
  EXPECT_EQ(base64_encode(std::string("\xfb\xff", 2)), "+/8=");
  EXPECT_EQ(base64_decode("+/8="), std::string("\xfb\xff", 2));
  EXPECT_EQ(base64_decode(""), "");
}

TEST(Base64, StandardDecodingIsStrict) {
  EXPECT_EQ(base64_decode("YWI="), "ab");
  // In "Zh==", h is 33 (100001); its low four bits fall outside the single byte and must be zero,
  // as in "Zg==".
  for (const char* bad :
       {"Zg", "Zg=", "Zg===", "Zh==", "Zm9v\n", " Zm9v", "-_8=", "Zm9v=", "Z", "YW\nJj", "YWJj ", "YQ==YQ=="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

TEST(Base64, BytesOutsideTheAlphabetAreRefused) {
  // Every byte that is neither an alphabet character nor padding, in place of the third
  // character of a valid quantum ("QUJJ" decodes to "ABI").
  ASSERT_EQ(base64_decode("QUJJ"), "ABI");
  ASSERT_EQ(base64url_decode_unpadded("QUJJ"), "ABI");
  auto alphabet = [](unsigned char c, bool url) {
    // isalnum needs the unsigned char, since a negative value other than EOF is undefined.
    return std::isalnum(c) || (url ? (c == '-' || c == '_') : (c == '+' || c == '/'));
  };
  // An int counter can reach 256 and end the loop; an unsigned char would wrap to 0.
  for (int b = 0; b < 256; ++b) {
    const auto c = static_cast<unsigned char>(b);
    std::string text = "QUJJ";
    text[2] = static_cast<char>(c);
    if (!alphabet(c, false)) {
      EXPECT_FALSE(base64_decode(text).has_value()) << "byte " << b;
    }
    if (!alphabet(c, true)) {
      EXPECT_FALSE(base64url_decode_unpadded(text).has_value()) << "byte " << b;
    }
  }
  EXPECT_FALSE(base64_decode("QU\x8eJ").has_value());
}

TEST(Base64Url, UnpaddedDecodingIsStrict) {
  EXPECT_EQ(base64url_decode_unpadded("-_8"), std::string("\xfb\xff", 2));
  EXPECT_EQ(base64url_decode_unpadded("eyJhIjoxfQ"), "{\"a\":1}");
  EXPECT_EQ(base64url_decode_unpadded(""), "");
  // Padding, the standard alphabet, an impossible length and non-zero trailing bits.
  for (const char* bad : {"Zg==", "+/8", "Z", "Zh", "eyJhIjoxfQ="}) {
    // "Z" carries six bits, too few for a byte.
    EXPECT_FALSE(base64url_decode_unpadded(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tessaly::core
