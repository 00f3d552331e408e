/*
 * Keeps secrets in a map keyed by service and account. Each call is counted first, then a scripted
 * failure, if set, is returned before the map is touched, so failed calls still count and change
 * nothing.
 */
#include "fake_secret_backend.hpp"

namespace tessaly::fakes {

using platform::SecretStatus;

SecretStatus FakeSecretBackend::add(std::string_view service, std::string_view account, std::string_view data) {
  ++adds;
  if (fail_add) return *fail_add;
  // try_emplace leaves an existing value as it was, so a duplicate add cannot overwrite a secret.
  auto [it, inserted] = items.try_emplace({std::string(service), std::string(account)}, data);
  (void)it;
  return inserted ? SecretStatus::Ok : SecretStatus::DuplicateItem;
}

SecretStatus FakeSecretBackend::update(std::string_view service, std::string_view account, std::string_view data) {
  ++updates;
  if (fail_update) return *fail_update;
  auto it = items.find({std::string(service), std::string(account)});
  if (it == items.end()) return SecretStatus::ItemNotFound;
  it->second = std::string(data);
  return SecretStatus::Ok;
}

platform::SecretRead FakeSecretBackend::read(std::string_view service, std::string_view account) {
  ++reads;
  if (fail_read) return {*fail_read, {}};
  auto it = items.find({std::string(service), std::string(account)});
  if (it == items.end()) return {SecretStatus::ItemNotFound, {}};
  return {SecretStatus::Ok, it->second};
}

}  // namespace tessaly::fakes
