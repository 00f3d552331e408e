#pragma once

// Where the user's Downloads folder is.

#include <filesystem>

#include "core/result.hpp"

namespace tessaly::core {

// The user's Downloads folder: XDG_DOWNLOAD_DIR from user-dirs.dirs in $XDG_CONFIG_HOME (else
// ~/.config), as `xdg-user-dir DOWNLOAD` reads it; else ~/Downloads. The folder may not exist yet.
// Fails only when the home directory cannot be determined.
Result<std::filesystem::path> downloads_folder();

}  // namespace tessaly::core
