/*
 * Makes random UUIDs and SHA-256 digests as lower-case hexadecimal text. The hyphenated UUID is
 * cut from the plain one, so the version and variant bits are set in one place for both.
 */
#include "core/ids.hpp"

#include <array>
#include <cstdint>
#include <random>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace tessaly::core {

std::string hex_lower(const void* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

namespace {
std::array<unsigned char, 16> uuid_bytes() {
  std::array<unsigned char, 16> b{};
  // RAND_bytes returns 1 on success; otherwise each byte is the low eight bits of one
  // random_device draw.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;
    for (auto& byte : b) byte = static_cast<unsigned char>(rd());
  }
  // The high half becomes the version, 4: 0xab turns into 0x4b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // The top two bits become the variant, binary 10, so 0xff turns into 0xbf.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return b;
}
}  // namespace

std::string new_uuid_simple() {
  auto b = uuid_bytes();
  return hex_lower(b.data(), b.size());
}

std::string new_uuid_v4() {
  std::string h = new_uuid_simple();
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return hex_lower(digest, len);
}

}  // namespace tessaly::core
