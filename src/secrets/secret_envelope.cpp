/*
 * Keeps a secret in the backend and a small JSON envelope on disk that says where to find it.
 * Storing runs from the backend write through rendering to the managed file write, and parsing
 * restores the envelope's fields from the file's text without fetching the secret.
 */
#include "secrets/secret_envelope.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base64.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "secrets/named_secrets.hpp"
#include "transaction/managed_write.hpp"
#include "transaction/read_guard.hpp"

namespace tessaly::secrets {

using core::err;

std::string envelope_slot(std::string_view prefix, const std::filesystem::path& runtime_dir) {
  // Hashing the directory's text gives each runtime directory its own slot under the same prefix.
  // The slot must come out the same on reading, so changing the prefix or the path text loses
  // sight of stored items.
  return std::string(prefix) + core::sha256_hex(transaction::path_text(runtime_dir));
}

std::string render_envelope(const SecretEnvelope& envelope) {
  core::OrderedJson doc = core::OrderedJson::object();
  doc["schemaVersion"] = envelope.schema_version;
  doc["kind"] = envelope.kind;
  doc["storage"] = envelope.storage;
  doc["slot"] = envelope.slot;
  // The key is written even without a payload, as null; parse_envelope treats null and absent
  // alike.
  doc["payload"] = envelope.payload ? core::OrderedJson(*envelope.payload) : core::OrderedJson(nullptr);
  return core::to_pretty(doc) + "\n";
}

core::Result<SecretEnvelope> parse_envelope(std::string_view text) {
  auto doc = core::parse_json(text);
  if (!doc) return std::move(doc).take_error();
  if (!doc->is_object()) return err("envelope is not an object");
  SecretEnvelope out;
  auto version = doc->find("schemaVersion");
  if (version == doc->end() || !version->is_number_integer()) return err("missing or invalid `schemaVersion`");
  // Non-negative numbers are parsed as unsigned and are compared as such, so a huge one cannot
  // wrap to a negative and slip through. 255 passes, 256 fails the first test and -1 the second;
  // only then is the narrowing cast below lossless.
  if (version->is_number_unsigned() ? version->get<std::uint64_t>() > 255 : version->get<std::int64_t>() < 0) {
    return err("`schemaVersion` out of range");
  }
  out.schema_version = static_cast<std::uint8_t>(version->get<std::int64_t>());
  for (auto [key, field] : {std::pair{"kind", &out.kind}, {"storage", &out.storage}, {"slot", &out.slot}}) {
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_string()) return err(std::string("missing or invalid `") + key + "`");
    *field = it->get<std::string>();
  }
  if (auto it = doc->find("payload"); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) return err("invalid `payload`");
    out.payload = it->get<std::string>();
  }
  return out;
}

std::optional<std::string> read_envelope_file(const std::filesystem::path& path) {
  std::string out;
  // Any failure gives nullopt, so callers cannot tell an absent file from an unreadable one.
  if (files::read_file(path, out) != 0) return std::nullopt;
  return out;
}

core::Status store_enveloped_secret(const std::filesystem::path& envelope_path, std::string_view kind,
                                    std::string_view slot, std::string_view content, const EnvelopeWriteTexts& texts,
                                    platform::SecretBackend& backend) {
  // The secret goes in first, so no envelope is written for a secret that could not be stored.
  auto stored = protect_named_bytes(slot, content, backend);
  if (!stored) return err(std::string(texts.protect_failed) + stored.error());

  SecretEnvelope envelope;
  envelope.kind = std::string(kind);
  envelope.storage = stored->storage;
  envelope.slot = std::string(slot);
  // protect_named_bytes returns no bytes for a keychain item, which leaves the payload null and
  // the secret out of the file.
  if (!stored->bytes.empty()) envelope.payload = core::base64_encode(stored->bytes);

  // An empty text doubles as a switch: the parent directory is then not created here.
  if (!texts.create_dir_failed.empty()) {
    auto dir = envelope_path.parent_path();
    if (int e = files::make_dirs(dir)) {
      return err(std::string(texts.create_dir_failed) + files::os_error_text(e));
    }
  }
  auto written = transaction::managed_write(envelope_path, render_envelope(envelope));
  if (!written) return err(std::string(texts.save_failed) + written.error());
  return {};
}

}  // namespace tessaly::secrets
