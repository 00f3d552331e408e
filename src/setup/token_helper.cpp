#include "setup/token_helper.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "secrets/token_support.hpp"

namespace tessaly::setup {

namespace {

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
  auto bearer = secrets::gateway_bearer_from_config(argv[2], service);
  if (!bearer) {
    write_line(STDERR_FILENO, bearer.error());
    return 1;
  }
  if (!bearer->has_value()) return 0;
  // A bearer that did not reach the reader is a failure, not a success.
  return write_line(STDOUT_FILENO, std::move(**bearer)) ? 0 : 1;
}

}  // namespace tessaly::setup
