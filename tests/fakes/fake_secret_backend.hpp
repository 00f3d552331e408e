#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/secret_backend.hpp"

namespace tessaly::fakes {

// In-memory secret store that records its calls and fails on request.
class FakeSecretBackend final : public platform::SecretBackend {
 public:
  platform::SecretStatus add(std::string_view service, std::string_view account, std::string_view data) override;
  platform::SecretStatus update(std::string_view service, std::string_view account, std::string_view data) override;
  platform::SecretRead read(std::string_view service, std::string_view account) override;

  // Every later call of that kind answers the status (nullopt restores normal behaviour).
  std::optional<platform::SecretStatus> fail_add;
  std::optional<platform::SecretStatus> fail_update;
  std::optional<platform::SecretStatus> fail_read;

  int adds = 0;
  int updates = 0;
  int reads = 0;
  std::map<std::pair<std::string, std::string>, std::string> items;
};

}  // namespace tessaly::fakes
