#include "core/downloads_folder.hpp"

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "core/paths.hpp"
#include "files/file_ops.hpp"

namespace tessaly::core {

namespace fs = std::filesystem;

namespace {

// user-dirs.dirs holds a line per folder; anything this large is not one.
constexpr std::size_t kUserDirsCap = 64u << 10;

// The value of an XDG_DOWNLOAD_DIR="..." line: "$HOME/..." or an absolute path; else none.
std::optional<fs::path> download_dir_line(const std::string& line, const fs::path& home) {
  std::string_view rest(line);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
  if (rest.substr(0, key.size()) != key) return std::nullopt;
  rest.remove_prefix(key.size());
  if (rest.empty() || rest.front() != '"') return std::nullopt;
  std::string value;
  bool closed = false;
  for (std::size_t i = 1; i < rest.size() && !closed; ++i) {
    if (rest[i] == '\\' && i + 1 < rest.size()) {
      value += rest[++i];
    } else if (rest[i] == '"') {
      closed = true;
    } else {
      value += rest[i];
    }
  }
  if (!closed) return std::nullopt;
  constexpr std::string_view home_ref = "$HOME";
  if (value.compare(0, home_ref.size(), home_ref) == 0) {
    std::string tail = value.substr(home_ref.size());
    if (!tail.empty() && tail.front() != '/') return std::nullopt;
    while (!tail.empty() && tail.front() == '/') tail.erase(tail.begin());
    return tail.empty() ? home : home / tail;
  }
  if (!value.empty() && value.front() == '/') return fs::path(value);
  return std::nullopt;
}

}  // namespace

Result<fs::path> downloads_folder() {
  auto home = home_dir();
  if (!home) return std::move(home).take_error();
  fs::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
    config = xdg;
  else
    config = *home / ".config";
  // A file that cannot be read (missing, no regular file, too large) counts as none.
  std::string text;
  if (files::read_file(config / "user-dirs.dirs", text, kUserDirsCap) != 0) text.clear();
  std::istringstream in(text);
  std::optional<fs::path> found;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.front() == '#') continue;
    if (auto dir = download_dir_line(line, *home)) found = dir;  // the last one counts
  }
  if (found) return *found;
  return *home / "Downloads";
}

}  // namespace tessaly::core
