// The minisign reader and check, with a key pair made here from a fixed seed:
// - the first byte's low bit clear: the rest is the package. Its signatures in both forms
//   verify; with a byte of the package, of the signature or of the trusted comment changed they
//   do not.
// - bit set: the rest is a public-key file, a signature file and a package, separated by "\n--\n",
//   read as the updater reads them (each Base64-encoded whole, as the settings hold them) or,
//   with bit 1 set, as given. Nothing is forged: the check fails
//   unless the files are this key's own over that package.

#include <sodium.h>

#include <array>
#include <string>

#include "core/base64.hpp"
#include "core/text.hpp"
#include "fuzz_check.hpp"
#include "updater/minisign.hpp"

using namespace tessaly;

namespace {

struct Keys {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  std::string key_id = std::string("\x11\x22\x33\x44\x55\x66\x77\x88", 8);
};

const Keys& keys() {
  static const Keys k = [] {
    if (sodium_init() < 0) std::abort();
    Keys out;
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    seed.fill(7);
    crypto_sign_seed_keypair(out.pk.data(), out.sk.data(), seed.data());
    return out;
  }();
  return k;
}

std::string sign(std::string_view message) {
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(), keys().sk.data());
  return sig;
}

std::string public_key_file() {
  const auto& k = keys();
  return "untrusted comment: minisign public key 8877665544332211\n" +
         core::base64_encode("Ed" + k.key_id + std::string(k.pk.begin(), k.pk.end())) + "\n";
}

std::string signature_file(std::string_view package, bool prehashed, std::string_view comment, int flip) {
  std::string message(package);
  if (prehashed) {
    message.assign(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(message.data()), message.size(),
                       reinterpret_cast<const unsigned char*>(package.data()), package.size(), nullptr, 0);
  }
  std::string signature = sign(message);
  const std::string global = sign(signature + std::string(comment));
  if (flip >= 0) signature[static_cast<std::size_t>(flip) % signature.size()] ^= 0x01;
  return "untrusted comment: signature from minisign secret key\n" +
         core::base64_encode((prehashed ? "ED" : "Ed") + keys().key_id + signature) +
         "\ntrusted comment: " + std::string(comment) + "\n" + core::base64_encode(global) + "\n";
}

bool verifies(std::string_view package, const std::string& pub, const std::string& sig) {
  return updater::verify_minisign(package, core::base64_encode(pub), core::base64_encode(sig)).ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputReader reader(data, size);
  const std::uint8_t mode = reader.byte();
  if ((mode & 1) == 0) {
    const std::string_view package = reader.rest();
    const std::string pub = public_key_file();
    const std::string comment = "timestamp:1700000000\tfile:tessaly.zip";
    for (bool prehashed : {true, false}) {
      const std::string where = (prehashed ? "ED over " : "Ed over ") + fuzz::printable(package);
      FUZZ_CHECK(verifies(package, pub, signature_file(package, prehashed, comment, -1)), where);
      FUZZ_CHECK(!verifies(package, pub, signature_file(package, prehashed, comment, mode >> 1)), where);
      std::string changed(package);
      if (changed.empty()) {
        changed.push_back('x');
      } else {
        changed[(mode >> 1) % changed.size()] ^= static_cast<char>(1 + (mode >> 4));
      }
      FUZZ_CHECK(!verifies(changed, pub, signature_file(package, prehashed, comment, -1)), where);
      std::string sig = signature_file(package, prehashed, comment, -1);
      sig.replace(sig.find("file:"), 5, "File:");
      FUZZ_CHECK(!verifies(package, pub, sig), where);
    }
    return 0;
  }
  // "@PUB@" and "@SIG@" at the start of a file stand for this key's own files (over the package),
  // so that the rest of the input can change what follows them.
  std::string pub(reader.until("\n--\n"));
  std::string sig(reader.until("\n--\n"));
  const std::string_view package = reader.rest();
  if (pub.starts_with("@PUB@")) pub.replace(0, 5, public_key_file());
  if (sig.starts_with("@SIG@")) sig.replace(0, 5, signature_file(package, (mode & 4) != 0, "timestamp:1", -1));
  const bool raw = (mode & 2) != 0;
  auto result = raw ? updater::verify_minisign(package, pub, sig)
                    : updater::verify_minisign(package, core::base64_encode(pub), core::base64_encode(sig));
  if (result.ok()) {
    // Only this key signs: the public key must be its own, byte for byte once decoded.
    const std::string pub_text = raw ? core::base64_decode(core::trim(pub)).value_or("") : std::string(pub);
    FUZZ_CHECK(pub_text.find(core::base64_encode("Ed" + keys().key_id +
                                                 std::string(keys().pk.begin(), keys().pk.end()))) != std::string::npos,
               fuzz::printable(pub));
  }
  return 0;
}
