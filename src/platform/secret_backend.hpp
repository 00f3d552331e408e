#pragma once

// The interface of the secret store, items by service and account, and its status codes.

#include <string>
#include <string_view>

namespace tessaly::platform {

// Outcome of a secret-store call, named after the Keychain's status codes it stands in for.
enum class SecretStatus {
  Ok,
  ItemNotFound,     // no item under that service and account
  DuplicateItem,    // add: an item under that service and account exists already
  Param,            // a name or a value the store cannot hold
  Io,               // the store could not be read or written
  WritePermission,  // the store refused a write
  NotAvailable,     // no store location (no home directory)
  Decode,           // the stored item is not a readable secret (too large, not a plain file)
};

// The Keychain's description of a status, e.g. "The specified item could not be found in the keychain."
const char* describe_secret_status(SecretStatus status);

struct SecretRead {
  SecretStatus status = SecretStatus::Ok;
  std::string data;  // the secret's bytes when status is Ok
};

// Generic-password items identified by (service, account). Items are added, updated and read;
// the store never deletes one.
class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  // Creates the item; DuplicateItem when it exists already (the existing item is left alone).
  virtual SecretStatus add(std::string_view service, std::string_view account, std::string_view data) = 0;
  // Replaces the data of an existing item; ItemNotFound when there is none.
  virtual SecretStatus update(std::string_view service, std::string_view account, std::string_view data) = 0;
  virtual SecretRead read(std::string_view service, std::string_view account) = 0;
};

// The process's store: the file backend at its default location, resolved afresh on every call.
SecretBackend& default_secret_backend();

}  // namespace tessaly::platform
