#pragma once

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>

namespace tessaly::platform::window_shell {

// The whole file; a BundleError when it cannot be read.
std::string read_text(const std::filesystem::path& file);

// A module graph the bundle cannot join; what() names the file and the reason.
struct BundleError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The page's ES modules joined into one module, for the window to serve as /main.js: main.js, the
// modules it imports, and the views named by its VIEW_MODULES with what they import. Each module runs
// in its own function scope, after the modules it imports, and the views' dynamic import becomes a
// look-up of the joined views. Only the forms the page uses are taken: single-line named imports of
// relative paths and `export function|async function|const|class`; anything else is a BundleError.
struct Bundle {
  std::string module;
  std::set<std::string> joined;  // the modules it holds, as paths below the root ("shell/dom.js")
};
Bundle bundle_modules(const std::filesystem::path& root);

// index.html without the modulepreload links of the joined modules (main.js keeps its own).
std::string drop_joined_preloads(const std::string& index_html, const std::set<std::string>& joined);

}  // namespace tessaly::platform::window_shell
