// Build step: writes the front end as the window serves it. Every file of SOURCE is copied into
// OUTPUT, but main.js is the page's modules joined into one with its first view, the views after it
// are joined into a file of their own beside it, and index.html holds its first frame: the style
// sheet, the first view's markup and its icons (served_index), then loads main.js.
//   tessaly-bundle-frontend SOURCE OUTPUT
#include <cstdio>
#include <fstream>

#include "frontend_bundle.hpp"

namespace fs = std::filesystem;
using tessaly::platform::window_shell::BundleError;

namespace {

// Writes only on change, so that an unchanged front end embeds nothing anew.
void write_if_changed(const fs::path& file, const std::string& content) {
  {
    std::ifstream in(file, std::ios::binary);
    std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in && old == content) return;
  }
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out.flush()) throw BundleError(file.string() + ": cannot be written");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: tessaly-bundle-frontend SOURCE OUTPUT\n", stderr);
    return 2;
  }
  const fs::path source = argv[1], output = argv[2];
  try {
    auto bundle = tessaly::platform::window_shell::bundle_modules(source);
    const char* later = tessaly::platform::window_shell::kLaterViewsFile;
    std::error_code ignored;
    if (fs::exists(source / later, ignored))
      throw BundleError(std::string(later) +
                        ": the front end holds a file of the name its later views are joined into");
    write_if_changed(output / later, bundle.later);
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
      if (!entry.is_regular_file()) continue;
      const fs::path rel = entry.path().lexically_relative(source);
      std::string content = tessaly::platform::window_shell::read_text(entry.path());
      if (rel == "main.js") content = bundle.module;
      if (rel == "index.html")
        content = tessaly::platform::window_shell::served_index(
            content, bundle, tessaly::platform::window_shell::read_text(source / "styles.css"));
      write_if_changed(output / rel, content);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tessaly-bundle-frontend: %s\n", error.what());
    return 1;
  }
  return 0;
}
