/*
 * Stores and fetches named secrets through a backend, under one fixed service and a slot for each
 * secret. Writing returns an empty payload, so the caller must keep the slot and the storage kind,
 * which decides where a later read looks.
 */
#include "secrets/named_secrets.hpp"

#include "core/text.hpp"

namespace tessaly::secrets {

using core::err;
using core::Result;

Result<ProtectedSecret> protect_named_bytes(std::string_view slot, std::string_view bytes,
                                            platform::SecretBackend& backend) {
  if (core::trim_view(slot).empty()) return err("Secret slot is empty");
  platform::SecretStatus status = backend.add(kSecretService, slot, bytes);
  // Update runs only for an item that exists, so storing to a slot again replaces its bytes; the
  // check below sees the status of whichever call ran last.
  if (status == platform::SecretStatus::DuplicateItem) status = backend.update(kSecretService, slot, bytes);
  if (status != platform::SecretStatus::Ok) {
    return err(std::string("Keychain write failed: ") + platform::describe_secret_status(status));
  }
  return ProtectedSecret{std::string(), std::string(kStorageKeychain)};
}

Result<std::string> unprotect_named_bytes(std::string_view slot, std::string_view payload, std::string_view storage,
                                          platform::SecretBackend& backend) {
  // Here the payload is itself the secret, and the backend is not asked.
  if (storage.empty() || storage == kStoragePlain) return std::string(payload);
  if (storage == kStorageKeychain) {
    platform::SecretRead item = backend.read(kSecretService, slot);
    if (item.status != platform::SecretStatus::Ok) {
      return err(std::string("Keychain read failed: ") + platform::describe_secret_status(item.status));
    }
    return std::move(item.data);
  }
  if (storage == kStorageDpapi) return err("DPAPI is only available on Windows");
  return err("Unsupported secret storage: " + std::string(storage));
}

}  // namespace tessaly::secrets
