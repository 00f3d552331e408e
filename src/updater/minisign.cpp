/*
 * Decodes a minisign public key and signature, checks data against them with libsodium, and picks
 * the version out of the trusted comment. begin() reads both texts and compares their key ids,
 * update() feeds the hash of the prehashed form, and finish() verifies first the data and then the
 * trusted comment. The pieces must reach update() in their order in the data, followed by one
 * finish(), which ends the hash state. The two free verify functions run that same sequence over a
 * buffer that is already whole.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"

namespace tessaly::updater {
namespace {

constexpr std::size_t kKeyIdBytes = 8;

// Standard Base64 with padding; white space around the text is ignored.
core::Result<std::string> decode_base64(std::string_view text, std::string_view what) {
  auto decoded = core::base64_decode(core::trim_view(text));
  if (!decoded) return core::err(std::string(what) + " is not valid Base64");
  return std::move(*decoded);
}

// Splits at '\n' and drops one '\r' before it, so "a\r\nb\n" gives "a" and "b" with no empty line
// at the end. The views point into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

struct PublicKey {
  std::string key_id;
  std::string key;
};

// Takes the first line that is neither blank nor an untrusted comment as the key line. With no
// such line `key_line` stays empty and cannot reach the length required below.
core::Result<PublicKey> read_public_key(std::string_view base64) {
  TESSALY_TRY_ASSIGN(std::string text, decode_base64(base64, "the update public key"));
  if (!core::is_valid_utf8(text)) return core::err("the update public key is not UTF-8 text");
  std::string_view key_line;
  for (std::string_view line : lines_of(text)) {
    if (core::trim_view(line).empty() || line.rfind("untrusted comment:", 0) == 0) continue;
    key_line = line;
    break;
  }
  auto raw = decode_base64(key_line, "the update public key's key line");
  // The exact length is checked before the fields are cut out; ed25519_verify() later passes the
  // key without its length. "Ed" is the mark of the key in both signature forms, so "ED" is
  // refused here.
  if (!raw.ok() || raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || raw->substr(0, 2) != "Ed")
    return core::err("the update public key is not a minisign public key");
  return PublicKey{raw->substr(2, kKeyIdBytes), raw->substr(2 + kKeyIdBytes)};
}

struct Signature {
  bool prehashed = false;
  std::string key_id;
  std::string signature;
  std::string trusted_comment;
  std::string global_signature;
};

// Lines are taken by position: untrusted comment, signature, trusted comment, global signature.
// Unlike in the key, a blank line between them shifts the rest and fails the check; lines after
// the fourth are ignored.
core::Result<Signature> read_signature(std::string_view base64) {
  TESSALY_TRY_ASSIGN(std::string text, decode_base64(base64, "the update signature"));
  if (!core::is_valid_utf8(text)) return core::err("the update signature is not UTF-8 text");
  auto lines = lines_of(text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 || lines[2].rfind(kTrusted, 0) != 0)
    return core::err("the update signature is not a minisign signature");
  auto raw = decode_base64(lines[1], "the update signature's signature line");
  if (!raw.ok() || raw->size() != 2 + kKeyIdBytes + crypto_sign_BYTES)
    return core::err("the update signature is not a minisign signature");
  Signature sig;
  std::string algorithm = raw->substr(0, 2);
  // The two marks differ in the case of one letter: "ED" signs a digest of the data, "Ed" the data
  // itself. The comparison must stay case-sensitive.
  if (algorithm == "ED")
    sig.prehashed = true;
  else if (algorithm != "Ed")
    return core::err("the update signature uses an unknown algorithm");
  sig.key_id = raw->substr(2, kKeyIdBytes);
  sig.signature = raw->substr(2 + kKeyIdBytes);
  // Copied because `lines` points into the local `text`. The prefix includes its trailing space,
  // so the copy starts at the first byte the global signature covers, and lines_of() has already
  // dropped a '\r' that would break that signature.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_base64(lines[3], "the update signature's global signature");
  if (!global.ok() || global->size() != crypto_sign_BYTES)
    return core::err("the update signature is not a minisign signature");
  sig.global_signature = std::move(global).value();
  return sig;
}

// libsodium gets no length for the signature or the key and reads 64 and 32 bytes from them.
// Callers must pass strings whose sizes the two read functions have checked.
bool ed25519_verify(std::string_view signature, std::string_view message, std::string_view key) {
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(key.data())) == 0;
}

std::string key_id_text(std::string_view id) {
  std::string reversed(id.rbegin(), id.rend());  // minisign prints the id little-endian
  std::string hex = core::hex_lower(reversed.data(), reversed.size());
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

}  // namespace

core::Result<MinisignCheck> MinisignCheck::begin(std::string_view public_key_base64,
                                                 std::string_view signature_base64) {
  // sodium_init() returns 1 when the library is already initialised, so only a negative result is
  // a failure and repeated checks in one process work.
  if (sodium_init() < 0) return core::err("the signature check cannot start: libsodium failed to initialise");
  TESSALY_TRY_ASSIGN(PublicKey key, read_public_key(public_key_base64));
  TESSALY_TRY_ASSIGN(Signature sig, read_signature(signature_base64));
  // Comparing the ids gives a clear text for a wrong key before any data is read. Equal ids prove
  // nothing about the data; that is left to finish().
  if (sig.key_id != key.key_id)
    return core::err("the update was signed with another key (key id " + key_id_text(sig.key_id) + ", expected " +
                     key_id_text(key.key_id) + ")");
  MinisignCheck check;
  check.prehashed_ = sig.prehashed;
  check.key_ = std::move(key.key);
  check.signature_ = std::move(sig.signature);
  check.trusted_comment_ = std::move(sig.trusted_comment);
  check.global_signature_ = std::move(sig.global_signature);
  // An unkeyed hash with the longest output, 64 bytes. finish() must ask for the same length,
  // since BLAKE2b mixes the output length into its result.
  if (check.prehashed_) crypto_generichash_init(&check.hash_, nullptr, 0, crypto_generichash_BYTES_MAX);
  return check;
}

void MinisignCheck::update(const char* data, std::size_t length) {
  if (prehashed_) crypto_generichash_update(&hash_, reinterpret_cast<const unsigned char*>(data), length);
}

core::Result<std::string> MinisignCheck::finish(std::string_view whole_data) {
  std::string digest;
  std::string_view message = whole_data;
  // `digest` is declared outside this block because `message` points into it until the
  // verification below.
  if (prehashed_) {
    digest.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash_final(&hash_, reinterpret_cast<unsigned char*>(digest.data()), digest.size());
    message = digest;
  }
  if (!ed25519_verify(signature_, message, key_)) return core::err("the update signature does not match the package");
  // The global signature covers the 64 raw signature bytes followed by the comment text. This ties
  // the comment to this one signature: a comment taken from another release fails even when the
  // data matches.
  if (!ed25519_verify(global_signature_, signature_ + trusted_comment_, key_))
    return core::err("the trusted comment of the update signature has been changed");
  return trusted_comment_;
}

core::Result<std::string> verify_minisign_comment(std::string_view data, std::string_view public_key_base64,
                                                  std::string_view signature_base64) {
  TESSALY_TRY_ASSIGN(MinisignCheck check, MinisignCheck::begin(public_key_base64, signature_base64));
  // The data goes to both update() and finish(), and each form uses just one of them: "ED" hashes
  // it here, "Ed" reads it in finish().
  check.update(data.data(), data.size());
  return check.finish(data);
}

core::Status verify_minisign(std::string_view data, std::string_view public_key_base64,
                             std::string_view signature_base64) {
  TESSALY_TRY(verify_minisign_comment(data, public_key_base64, signature_base64));
  return {};
}

std::optional<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kField = "version:";
  std::optional<std::string> version;
  std::size_t start = 0;
  // The last field ends at size(), which makes `start` size() + 1 and ends the loop. Separators in
  // a row give empty fields, which match nothing.
  while (start <= trusted_comment.size()) {
    std::size_t end = trusted_comment.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = trusted_comment.size();
    std::string_view field = trusted_comment.substr(start, end - start);
    if (field.rfind(kField, 0) == 0) {
      // A second version field makes the answer ambiguous, so "version:1.2.0 version:1.3.0" gives
      // none instead of the first or the last.
      if (version) return std::nullopt;
      version = std::string(field.substr(kField.size()));
    }
    start = end + 1;
  }
  if (version && version->empty()) return std::nullopt;
  return version;
}

}  // namespace tessaly::updater
