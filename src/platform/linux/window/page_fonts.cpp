#include "page_fonts.hpp"

#include <stdlib.h>
#include <unistd.h>

#include "files/atomic_write.hpp"
#include "files/file_ops.hpp"

namespace tessaly::platform::window_shell {

namespace {

// Markup escaping for a text inside an element of the fontconfig file.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string page_font_style() {
  // The page's stacks name the macOS system fonts first. None is here, and WebKit would look each one
  // up in fontconfig for every font of the page before it fell through to the fonts named last.
  // `monospace` stays the user's; Chinese in an address or code is drawn with the page's own family
  // rather than one that fontconfig would look for character by character.
  return std::string(":root { --sans: \"") + kPageSansFamily + "\", sans-serif !important; --mono: monospace, \"" +
         kPageSansFamily + "\" !important; }";
}

std::string page_font_config(const std::string& system_config, const std::vector<std::string>& families) {
  // For every font it makes (each size and weight of a family), WebKit asks whether the family the
  // match answered is strongly aliased to the one named by walking the pattern's whole family list,
  // one match per entry: with the sixty to ninety fallback families the system's rules append, about
  // 3 ms per font, most of the page's first frame. The named family alone in the list picks the same
  // face (and when it is not installed, WebKit goes on to the next family of the page's stack as
  // before); patterns that name other families, fallback look-ups by character among them, are left
  // to the system.
  std::string text =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
      "<fontconfig>\n"
      "  <include ignore_missing=\"no\">" +
      escaped(system_config) + "</include>\n";
  for (const std::string& family : families)
    text +=
        "  <match target=\"pattern\">\n"
        "    <test name=\"family\" qual=\"first\"><string>" +
        escaped(family) +
        "</string></test>\n"
        "    <edit name=\"family\" mode=\"assign_replace\" binding=\"strong\"><string>" +
        escaped(family) +
        "</string></edit>\n"
        "  </match>\n";
  return text + "</fontconfig>\n";
}

std::string write_page_font_config(const std::string& folder, const std::string& system_config) {
  if (getenv("FONTCONFIG_FILE") || getenv("FONTCONFIG_PATH")) return {};
  if (files::kind_of(folder) != files::Kind::directory || system_config.empty() ||
      access(system_config.c_str(), R_OK) != 0)
    return {};
  const std::string path = folder + "/page-fonts.conf";
  const std::string text = page_font_config(system_config, {kPageSansFamily});
  std::string current;
  if (files::read_file(path, current) == 0 && current == text) return path;
  files::AtomicWriteOptions options;
  options.mode = 0600;
  if (files::atomic_write(path, text, options)) return {};
  return path;
}

}  // namespace tessaly::platform::window_shell
