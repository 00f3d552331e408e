/*
 * Splits a path into components by its text alone and builds the other queries on that list.
 * Nothing here touches the file system, so symbolic links are not followed and ".." stays a
 * component of its own. Parent, file name and extension look at the end of the list, while
 * equality and prefix tests compare whole components.
 */
#include "core/path_components.hpp"

#include "core/text.hpp"

namespace tessaly::core {

namespace fs = std::filesystem;

std::vector<std::string> path_components(const fs::path& path) {
  const std::string& text = path.native();
  std::vector<std::string> parts;
  std::size_t i = 0;
  if (!text.empty() && text[0] == '/') {
    parts.emplace_back("/");
    while (i < text.size() && text[i] == '/') ++i;
  }
  // True only while a relative path's first component is unread. Thus "./a" keeps its dot, while
  // "/./a" gives "/" and "a".
  bool first = parts.empty();
  while (i < text.size()) {
    std::size_t end = text.find('/', i);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + i, end - i);
    if (part == ".") {
      if (first) parts.emplace_back(".");
    } else if (!part.empty()) {
      parts.emplace_back(part);
    }
    first = false;
    i = end;
    while (i < text.size() && text[i] == '/') ++i;
  }
  return parts;
}

namespace {

fs::path join(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t k = 0; k < count; ++k) {
    // The root already ends in a separator: "/" and "a" join to "/a", not "//a".
    if (k > 0 && out != "/") out += '/';
    out += parts[k];
  }
  return fs::path(out);
}

bool is_plain(const std::string& part) { return part != "/" && part != "." && part != ".."; }

}  // namespace

fs::path normalized_components(const fs::path& path) {
  auto parts = path_components(path);
  return join(parts, parts.size());
}

std::optional<fs::path> path_parent(const fs::path& path) {
  auto parts = path_components(path);
  // The root can only be the first component, so finding it last means the path is the root alone.
  if (parts.empty() || parts.back() == "/") return std::nullopt;
  return join(parts, parts.size() - 1);
}

std::optional<std::string> path_file_name(const fs::path& path) {
  auto parts = path_components(path);
  if (parts.empty() || !is_plain(parts.back())) return std::nullopt;
  return parts.back();
}

std::optional<std::string> path_extension(const fs::path& path) {
  auto name = path_file_name(path);
  if (!name) return std::nullopt;
  std::size_t dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  // For "a.tar.gz" this is "gz". When the dot comes last, the start equals the length, which
  // substr accepts and answers with an empty string.
  return name->substr(dot + 1);
}

bool file_name_is(const fs::path& path, std::string_view name) {
  auto actual = path_file_name(path);
  return actual && is_valid_utf8(*actual) && *actual == name;
}

bool extension_is(const fs::path& path, std::string_view extension) {
  auto actual = path_extension(path);
  return actual && is_valid_utf8(*actual) && *actual == extension;
}

bool same_path_components(const fs::path& a, const fs::path& b) { return path_components(a) == path_components(b); }

bool path_starts_with(const fs::path& path, const fs::path& base) {
  auto parts = path_components(path);
  auto prefix = path_components(base);
  // Keeps the loop from indexing past the end of `parts`. An empty base has no components and is
  // therefore a prefix of every path.
  if (prefix.size() > parts.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k)
    if (parts[k] != prefix[k]) return false;
  return true;
}

}  // namespace tessaly::core
