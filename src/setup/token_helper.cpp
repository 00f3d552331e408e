#include "setup/token_helper.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "files/file_ops.hpp"
#include "secrets/access_key.hpp"
#include "setup/install_state.hpp"
#include "setup/toml_editor.hpp"

namespace tessaly::setup {

namespace {

// The config.toml Codex reads: in CODEX_HOME when set, else in ~/.codex.
std::filesystem::path codex_config_path() {
  if (const char* home = std::getenv("CODEX_HOME"); home != nullptr && *home != '\0')
    return std::filesystem::path(home) / "config.toml";
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    const passwd* user = ::getpwuid(::getuid());
    home = user != nullptr ? user->pw_dir : "";
  }
  return std::filesystem::path(home) / ".codex" / "config.toml";
}

// The managed provider's `base_url` in that file, in any form it can take there; none unless there
// is exactly one and it is a string.
core::Result<std::optional<std::string>> managed_base_url() {
  std::string text;
  if (int e = files::read_file(codex_config_path(), text, files::ReadOptions{})) {
    return core::err(std::string("Read Codex config: ") +
                     (e == files::kNotRegularFile || e == EISDIR ? "not a regular file" : std::strerror(e)));
  }
  auto found = toml_values_at(text, {"model_providers", std::string(kProviderId), "base_url"});
  if (!found) return core::err("Parse Codex config: " + found.error());
  if (found->size() != 1) return std::optional<std::string>();
  return std::move(found->front().string_value);
}

bool write_line(int fd, std::string text) {
  text.push_back('\n');
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<int> try_run_token_helper_from_args(int argc, const char* const* argv) {
  if (argc < 2 || argv[1] == nullptr) return std::nullopt;
  std::string_view mode = argv[1];
  if (mode != kTokenHelperSwitch && mode != kLegacyTokenHelperSwitch) return std::nullopt;
  if (argc < 3 || argv[2] == nullptr) {
    write_line(STDERR_FILENO, "Missing Tessaly state path");
    return 2;
  }
  std::optional<std::string_view> service;
  if (argc > 3 && argv[3] != nullptr) service = argv[3];
  auto bearer = secrets::gateway_bearer_from_config(argv[2], service, managed_base_url);
  if (!bearer) {
    write_line(STDERR_FILENO, bearer.error());
    return 1;
  }
  if (!bearer->has_value()) return 0;
  // A bearer that did not reach the reader is a failure, not a success.
  return write_line(STDOUT_FILENO, std::move(**bearer)) ? 0 : 1;
}

}  // namespace tessaly::setup
