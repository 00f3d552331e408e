#pragma once

// Joining the page's ES modules into the one script that the window serves as /main.js.

#include <filesystem>
#include <optional>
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

// The file beside main.js that holds the views after the first (see Bundle).
inline constexpr const char* kLaterViewsFile = "views-joined.js";

// The page's ES modules joined into two modules, for the window to serve as /main.js and
// /views-joined.js: main.js holds main.js, the modules it imports and the first view named by its
// VIEW_MODULES with what it imports; the later file holds the other views, with what they import that
// main.js does not hold, and takes those modules from main.js. Each module runs in its own function
// scope, after the modules it imports, and the views' dynamic import becomes a look-up of the joined
// views: the first at once, the others once main.js has read the later file, which it does when one
// of them is first asked for. The modules are read as tokens, so text in strings, template literals,
// regular expressions and comments is never taken for a statement; a "/" that may as well start a
// regular expression as divide (after an arrow function's or a method's body) is a BundleError. Only
// the forms the page uses are taken: a named import of a relative path on one line, and `export
// function|async function|const|class NAME`, each starting its line at the top level (indented or
// not); VIEW_MODULES a list of quoted names. Anything else is a BundleError, and so are forms the
// joined copy would run differently: an await outside a function, and a new value given to an
// exported name, by an assignment, `++`/`--`, a destructuring pattern or the head of a for-in or
// for-of loop (importers hold a copy of each export, not a live binding).
//
// By design the bundle differs from the modules in two ways:
// - A view that throws while its module is evaluated stops what its file holds: the first view stops
//   the whole page, a later one fails the import of every later view. As modules only that view's
//   import fails and the page goes on without it.
// - The first view is evaluated before main.js's body (as a module it is evaluated when main.js
//   imports it, after its body has run); a view's top level must therefore only declare.
//
// For the page's first frame (served_index): the first view's static markup, its top-level
// `const MARKUP = `...`;` (one template literal, without ${...} or escapes), and `icons`, a script
// of shell/dom.js with the modules it imports, joined as above, that calls its hydrateIcons().
struct Bundle {
  std::string module;            // main.js
  std::string later;             // kLaterViewsFile
  std::set<std::string> joined;  // the modules the two hold, as paths below the root ("shell/dom.js")
  std::string first_view;        // the first view's name ("overview"); empty when none has a module
  std::optional<std::string> first_markup;
  std::string first_markup_problem;  // why there is no first_markup
  std::string icons;                 // empty without shell/dom.js
};
Bundle bundle_modules(const std::filesystem::path& root);

// index.html without the modulepreload links of the joined modules (main.js keeps its own).
std::string drop_joined_preloads(const std::string& index_html, const std::set<std::string>& joined);

// index.html as the window serves it, a first frame that needs no other file and no script but its
// own: drop_joined_preloads, and then, each on its own line and found once,
// - `<link rel="stylesheet" href="./styles.css...">` becomes a <style> of `styles_css`;
// - the first view's empty `<section ... data-view-panel="NAME"></section>` holds its markup and is
//   marked `data-prerendered` (the shell's render then keeps it);
// - `<script type="module" src="./main.js..."></script>` becomes a script that fills the icons
//   (Bundle::icons) and, once that frame is painted, sets window.__TESSALY_FIRST_FRAME__ to the time
//   and imports main.js from the same address (its modulepreload fetches it meanwhile).
// A BundleError when a part is missing or would read otherwise in the page: a first view without
// such markup, or markup holding <script> (which would run there, and not as innerHTML), CSS holding
// </style, icons holding </script or <!--.
std::string served_index(const std::string& index_html, const Bundle& bundle, const std::string& styles_css);

}  // namespace tessaly::platform::window_shell
