#include "core/base64.hpp"

#include <gtest/gtest.h>

namespace tessaly::core {
namespace {

TEST(Base64, EncodesWithPaddingAndRoundTrips) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode(std::string("\xfb\xff", 2)), "+/8=");
  EXPECT_EQ(base64_decode("+/8="), std::string("\xfb\xff", 2));
  EXPECT_EQ(base64_decode(""), "");
}

TEST(Base64, StandardDecodingIsStrict) {
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Zh==", "Zm9v\n", " Zm9v", "-_8=", "Zm9v=", "Z"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

TEST(Base64Url, UnpaddedDecodingIsStrict) {
  EXPECT_EQ(base64url_decode_unpadded("-_8"), std::string("\xfb\xff", 2));
  EXPECT_EQ(base64url_decode_unpadded("eyJhIjoxfQ"), "{\"a\":1}");
  EXPECT_EQ(base64url_decode_unpadded(""), "");
  // Padding, the standard alphabet, an impossible length and non-zero trailing bits.
  for (const char* bad : {"Zg==", "+/8", "Z", "Zh", "eyJhIjoxfQ="}) {
    EXPECT_FALSE(base64url_decode_unpadded(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tessaly::core
