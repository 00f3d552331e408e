#include "frontend_bundle.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <vector>

namespace tessaly::platform::window_shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kViewsImport = "import(`./views/${name}.js`)";

struct Import {
  std::vector<std::pair<std::string, std::string>> names;  // imported name, local name
  std::string module;
};

struct Module {
  std::vector<Import> imports;
  std::string body;
  std::vector<std::string> exports;
};

}  // namespace

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw BundleError(file.string() + ": cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

std::string trim(const std::string& text) {
  auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// "./x.js" imported by "views/a.js" is "views/x.js"; a path that leaves the root is refused.
std::string resolve(const std::string& importer, const std::string& specifier) {
  if (specifier.rfind("./", 0) != 0 && specifier.rfind("../", 0) != 0)
    throw BundleError(importer + ": imports " + specifier + ", which is not a relative path");
  std::string path = (fs::path(importer).parent_path() / specifier).lexically_normal().generic_string();
  if (path.empty() || path.rfind("..", 0) == 0 || path.front() == '/')
    throw BundleError(importer + ": imports " + specifier + ", which is outside the front end");
  return path;
}

// "a, b as c": (a, a), (b, c).
std::vector<std::pair<std::string, std::string>> names_of(const std::string& importer, const std::string& list) {
  static const std::regex binding(R"(^([A-Za-z_$][\w$]*)(?:\s+as\s+([A-Za-z_$][\w$]*))?$)");
  std::vector<std::pair<std::string, std::string>> names;
  std::stringstream items(list);
  for (std::string item; std::getline(items, item, ',');) {
    item = trim(item);
    if (item.empty()) continue;
    std::smatch m;
    if (!std::regex_match(item, m, binding)) throw BundleError(importer + ": cannot take the import " + item);
    names.emplace_back(m[1], m[2].matched ? m[2].str() : m[1].str());
  }
  return names;
}

// True when `line` starts with the word `keyword` ("import", not "imported").
bool starts_with_word(const std::string& line, const std::string& keyword) {
  return line.rfind(keyword, 0) == 0 &&
         (line.size() == keyword.size() || !std::isalnum(static_cast<unsigned char>(line[keyword.size()])));
}

Module parse(const std::string& path, std::string text) {
  static const std::regex import_line(R"(^import \{([^}]*)\} from '([^']+)';\s*$)");
  static const std::regex export_line(R"(^export (async function\*?|function\*?|const|class) ([A-Za-z_$][\w$]*)(?![\w$]))");
  static const std::regex dynamic(R"(\bimport\s*\(|\bimport\.meta\b)");
  Module module;
  std::stringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (starts_with_word(line, "import")) {
      if (!std::regex_match(line, m, import_line)) throw BundleError(path + ": cannot take the import: " + line);
      module.imports.push_back({names_of(path, m[1]), resolve(path, m[2])});
      module.body += '\n';  // keeps the line numbers of the rest
      continue;
    }
    if (starts_with_word(line, "export")) {
      if (!std::regex_search(line, m, export_line))
        throw BundleError(path + ": cannot take the export: " + line);
      module.exports.push_back(m[2]);
      line.erase(0, 7);
    }
    if (std::regex_search(line, dynamic)) throw BundleError(path + ": cannot take a dynamic import: " + line);
    module.body += line;
    module.body += '\n';
  }
  return module;
}

struct Graph {
  fs::path root;
  std::map<std::string, Module> modules;
  std::map<std::string, bool> done;  // false while its imports are being read
  std::vector<std::string> order;    // each module after the modules it imports

  void add(const std::string& path) {
    if (auto seen = done.find(path); seen != done.end()) {
      if (!seen->second) throw BundleError(path + ": its imports lead back to it");
      return;
    }
    done[path] = false;
    Module module = parse(path, read_text(root / path));
    for (const Import& dependency : module.imports) add(dependency.module);
    modules[path] = std::move(module);
    done[path] = true;
    order.push_back(path);
  }
};

std::string variable_of(const std::string& path) {
  std::string name = "__module_";
  for (char c : path) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// The module's imports as constants from the modules before it; a name they do not export is refused.
std::string imports_of(const std::string& path, const Module& module, const std::map<std::string, Module>& modules) {
  std::string out;
  for (const Import& dependency : module.imports) {
    const std::vector<std::string>& exported = modules.at(dependency.module).exports;
    std::string list;
    for (const auto& [name, local] : dependency.names) {
      if (std::find(exported.begin(), exported.end(), name) == exported.end())
        throw BundleError(path + ": imports " + name + ", which " + dependency.module + " does not export");
      list += (list.empty() ? "" : ", ") + (name == local ? name : name + ": " + local);
    }
    out += "const { " + list + " } = " + variable_of(dependency.module) + ";\n";
  }
  return out;
}

}  // namespace

Bundle bundle_modules(const fs::path& root) {
  std::string main = read_text(root / "main.js");
  static const std::regex views_list(R"(const VIEW_MODULES = \[([^\]]*)\];)");
  std::smatch list;
  if (!std::regex_search(main, list, views_list)) throw BundleError("main.js: names no VIEW_MODULES");
  auto at = main.find(kViewsImport);
  if (at == std::string::npos || main.find(kViewsImport, at + 1) != std::string::npos)
    throw BundleError(std::string("main.js: holds ") + kViewsImport + " not exactly once");
  std::vector<std::string> views;
  static const std::regex quoted(R"('([A-Za-z0-9_-]+)')");
  std::string names = list[1];
  for (std::sregex_iterator it(names.begin(), names.end(), quoted), end; it != end; ++it) views.push_back((*it)[1]);

  // A view without a module is left out, and its import fails as a missing module's does.
  const std::string lookup = "(Object.hasOwn(__page_views, name) ? Promise.resolve(__page_views[name])"
                             " : Promise.reject(new TypeError(`no view module ${name}`)))";
  main.replace(at, std::string(kViewsImport).size(), lookup);

  Graph graph{root, {}, {}, {}};
  Module entry = parse("main.js", main);
  graph.done["main.js"] = false;
  for (const Import& dependency : entry.imports) graph.add(dependency.module);
  std::string table;
  for (const std::string& view : views) {
    const std::string path = "views/" + view + ".js";
    std::error_code ignored;
    if (!fs::is_regular_file(root / path, ignored)) continue;
    graph.add(path);
    table += (table.empty() ? "" : ", ") + view + ": " + variable_of(path);
  }

  Bundle bundle;
  std::map<std::string, std::string> variables;
  bundle.module = "// The page's modules, joined when the program was built; each keeps its own scope.\n";
  for (const std::string& path : graph.order) {
    const std::string variable = variable_of(path);
    if (auto [it, fresh] = variables.emplace(variable, path); !fresh)
      throw BundleError(path + " and " + it->second + " would share one name in the bundle");
    const Module& module = graph.modules[path];
    std::string exports;
    for (const std::string& name : module.exports) exports += (exports.empty() ? "" : ", ") + name;
    bundle.module += "\n// " + path + "\nconst " + variable + " = (() => {\n" + imports_of(path, module, graph.modules) + module.body +
                     "return { " + exports + " };\n})();\n";
    bundle.joined.insert(path);
  }
  bundle.module += "\n// main.js\nconst __page_views = { " + table + " };\n(() => {\n" + imports_of("main.js", entry, graph.modules) +
                   entry.body + "})();\n";
  bundle.joined.insert("main.js");
  return bundle;
}

std::string drop_joined_preloads(const std::string& index_html, const std::set<std::string>& joined) {
  static const std::regex preload(R"(^\s*<link rel="modulepreload" href="\./([^"?#]+)[^"]*">\s*$)");
  std::string out;
  std::stringstream lines(index_html);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, preload) && m[1] != "main.js" && joined.count(m[1])) continue;
    out += line;
    out += '\n';
  }
  if (!index_html.empty() && index_html.back() != '\n' && !out.empty()) out.pop_back();
  return out;
}

}  // namespace tessaly::platform::window_shell
