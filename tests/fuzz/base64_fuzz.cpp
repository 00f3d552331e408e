// Strict Base64: a text decodes only when it is exactly the encoding of what it decodes to, and
// every encoding decodes back. Both alphabets.

#include <sodium.h>

#include "core/base64.hpp"
#include "fuzz_check.hpp"

using namespace tessaly;

namespace {

std::string encode_url_unpadded(std::string_view bytes) {
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  // libsodium's length includes the closing NUL, which must not stay in the string: one byte needs
  // a buffer of 3 and yields 2 characters.
  out.resize(out.size() - 1);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // A refusal passes; what is accepted must encode back to the same text. A lax decoder that took
  // "QR==" for "A" would fail here, since "A" encodes to "QQ==".
  if (auto decoded = core::base64_decode(input)) {
    FUZZ_CHECK(core::base64_encode(*decoded) == input, fuzz::printable(input));
  }
  if (auto decoded = core::base64url_decode_unpadded(input)) {
    FUZZ_CHECK(encode_url_unpadded(*decoded) == input, fuzz::printable(input));
  }
  // Now the input serves as the bytes to encode, so it always gets through to the decoders, even
  // when empty.
  const std::string encoded = core::base64_encode(input);
  FUZZ_CHECK(core::base64_decode(encoded) == std::optional<std::string>(std::string(input)), encoded);
  const std::string url = encode_url_unpadded(input);
  FUZZ_CHECK(core::base64url_decode_unpadded(url) == std::optional<std::string>(std::string(input)), url);
  return 0;
}
