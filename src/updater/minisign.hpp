#pragma once

// The check of the minisign signatures that release packages carry.

#include <sodium.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tessaly::updater {

// Verifies `data` against a minisign signature. Both are given as Base64 of their whole files
// (the public key's ".pub", the ".minisig"). Accepts the prehashed "ED" form and the legacy "Ed";
// the key ids must match and the global signature over the trusted comment must hold. Every
// failure text belongs to the signature check.
core::Status verify_minisign(std::string_view data, std::string_view public_key_base64,
                             std::string_view signature_base64);

// The same check; on success the trusted comment that the global signature covers.
core::Result<std::string> verify_minisign_comment(std::string_view data, std::string_view public_key_base64,
                                                  std::string_view signature_base64);

// The same check for data that arrives piece by piece. The prehashed "ED" form signs the
// BLAKE2b-512 digest of the data, which update() feeds as the pieces come; the legacy "Ed" form
// signs the data itself, which finish() is then handed whole.
class MinisignCheck {
 public:
  // The key and the signature read, and their key ids compared.
  static core::Result<MinisignCheck> begin(std::string_view public_key_base64, std::string_view signature_base64);

  void update(const char* data, std::size_t length);
  bool needs_whole_data() const { return !prehashed_; }
  // The trusted comment when both signatures hold; `whole_data` is read only by the legacy form.
  core::Result<std::string> finish(std::string_view whole_data = {});

 private:
  MinisignCheck() = default;

  bool prehashed_ = false;
  std::string key_;
  std::string signature_;
  std::string trusted_comment_;
  std::string global_signature_;
  crypto_generichash_state hash_{};
};

// The version a trusted comment names: its one "version:X" among the fields that spaces or tabs
// separate ("timestamp:1700000000\tfile:tessaly.zip\tversion:1.2.0"); none when it names none,
// an empty one or more than one.
std::optional<std::string> signed_version(std::string_view trusted_comment);

}  // namespace tessaly::updater
