#pragma once

// The secret store on Linux: owner-only files that stand in for the Keychain.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret_backend.hpp"

namespace tessaly::platform {

// The Keychain's stand-in: one owner-only file per (service, account) in a directory of mode 0700.
// File names are the hexadecimal of service and account, so no name can reach outside the directory.
// Writes go to a temporary file that is flushed and renamed into place, then the directory is flushed;
// each read and write first removes the temporary files that killed writes left, under the rule of
// files/atomic_write.hpp (a file a running write holds stays).
// Reads never follow a symbolic link and stop at kMaxSecretBytes.
class FileSecretBackend final : public SecretBackend {
 public:
  static constexpr std::size_t kMaxSecretBytes = 1024 * 1024;

  // The default location, resolved on every call (see default_secret_store_dir).
  FileSecretBackend() = default;
  explicit FileSecretBackend(std::filesystem::path dir) : dir_(std::move(dir)) {}

  SecretStatus add(std::string_view service, std::string_view account, std::string_view data) override;
  SecretStatus update(std::string_view service, std::string_view account, std::string_view data) override;
  SecretRead read(std::string_view service, std::string_view account) override;

  // The file that holds an item, relative to the store directory.
  static std::string item_file_name(std::string_view service, std::string_view account);

 private:
  enum class Mode { Add, Update };
  SecretStatus write(Mode mode, std::string_view service, std::string_view account, std::string_view data);
  std::optional<std::filesystem::path> directory() const;

  std::optional<std::filesystem::path> dir_;
};

// $XDG_DATA_HOME/tessaly-keychain when XDG_DATA_HOME is an absolute path, else
// $HOME/.local/share/tessaly-keychain (the password database's home when HOME is unset or empty).
std::optional<std::filesystem::path> default_secret_store_dir();

}  // namespace tessaly::platform
