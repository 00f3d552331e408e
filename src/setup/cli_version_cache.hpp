#pragma once

// The version a Codex CLI answered to `--version`, kept while its file keeps its identity: in memory
// for this process, and for later starts in a file of the runtime folder, so that a status read does
// not start the CLI (hundreds of milliseconds) each time the program starts.

#include <optional>
#include <string>
#include <string_view>

#include "setup/file_identity.hpp"

namespace tessaly::setup {

inline constexpr std::string_view kCliVersionFileName = "codex-cli-version.json";

// The version kept for the file of `identity`: from memory, else from the runtime folder's file.
// None when neither holds this identity; a file that cannot be read, is no regular file, is too
// large or damaged holds none.
std::optional<std::string> kept_cli_version(const FileIdentity& identity);

// Keeps `version` as the answer of the file of `identity`, in memory and, when the runtime folder
// exists (a status read never makes it), in its file, replaced atomically. A failed write keeps it
// in memory only.
void keep_cli_version(const FileIdentity& identity, const std::string& version);

}  // namespace tessaly::setup
