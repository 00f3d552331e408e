/*
 * Checks the format and distinctness of generated UUIDs, and the SHA-256 and hex helpers against
 * known digests and edge bytes.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/ids.hpp"

namespace tessaly::core {
namespace {

TEST(Ids, UuidsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[k], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    // The first digit of the fourth group carries the variant bits 10, which leaves only 8, 9, a
    // or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;

    std::string simple = new_uuid_simple();
    ASSERT_EQ(simple.size(), 32u);
    // Without the two hyphens before it, the version digit moves from 14 to 12.
    EXPECT_EQ(simple[12], '4');
    EXPECT_EQ(simple.find_first_not_of("0123456789abcdef"), std::string::npos) << simple;
  }
}

TEST(Ids, Sha256AndHex) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string("\0x", 2)), sha256_hex(std::string("\0x", 2)));
  // The explicit length keeps the NUL in the input, and it must count towards the digest.
  EXPECT_NE(sha256_hex(std::string("\0x", 2)), sha256_hex("x"));
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_lower(bytes, sizeof bytes), "000fa0ff");
  EXPECT_EQ(hex_lower(bytes, 0), "");
}

}  // namespace
}  // namespace tessaly::core
