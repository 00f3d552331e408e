#include "frontend_bundle.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string_view>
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
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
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

// ---- JavaScript tokens: enough of the grammar to tell code from strings, templates, regular
// expressions and comments, and to follow brackets and function bodies.

enum class Kind { Name, Punct, String, Template, Regex, Number };

struct Token {
  Kind kind;
  std::size_t at;
  std::string text;
  bool opens = false;   // a template piece that ends with `${`
  bool closes = false;  // a template piece that starts after an expression's `}`
};

bool is(const Token* token, Kind kind, std::string_view text) {
  return token && token->kind == kind && token->text == text;
}
bool is_punct(const Token* token, std::string_view text) { return is(token, Kind::Punct, text); }

bool name_char(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c == '\\' || c >= 0x80; }

// The line holding `at`, trimmed, for messages.
std::string line_at(const std::string& text, std::size_t at) {
  std::size_t begin = std::min(at, text.size());
  while (begin > 0 && text[begin - 1] != '\n') --begin;
  std::size_t end = text.find('\n', begin);
  return trim(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
}

// Whether a `/` after `previous` starts a regular expression rather than a division.
bool regex_may_follow(const Token* previous) {
  static const std::set<std::string, std::less<>> operators_by_name = {
      "return", "typeof", "instanceof", "in", "of", "new", "delete", "void", "throw", "case", "do", "else",
      "yield", "await", "extends"};
  if (!previous) return true;
  switch (previous->kind) {
    case Kind::Name: return operators_by_name.count(previous->text) > 0;
    case Kind::Punct:
      return previous->text != ")" && previous->text != "]" && previous->text != "}" && previous->text != "++" &&
             previous->text != "--";
    case Kind::Template: return previous->opens;
    default: return false;
  }
}

class Tokenizer {
 public:
  Tokenizer(const std::string& path, const std::string& text) : path_(path), text_(text) {}

  std::vector<Token> run() {
    while (skip_space_and_comments()) {
      const char c = text_[i_];
      const std::size_t at = i_;
      if (c == '\'' || c == '"') {
        string_literal(c);
        add(Kind::String, at);
      } else if (c == '`') {
        ++i_;
        template_piece(at, false);
      } else if (c == '}' && !braces_.empty() && braces_.back()) {
        braces_.pop_back();
        ++i_;
        template_piece(at, true);
      } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                 (c == '.' && std::isdigit(static_cast<unsigned char>(peek(1))))) {
        number(at);
        add(Kind::Number, at);
      } else if (name_char(static_cast<unsigned char>(c)) || c == '#') {
        ++i_;
        while (i_ < text_.size() && name_char(static_cast<unsigned char>(text_[i_]))) ++i_;
        add(Kind::Name, at);
      } else if (c == '/' && regex_may_follow(tokens_.empty() ? nullptr : &tokens_.back())) {
        regex_literal();
        add(Kind::Regex, at);
      } else {
        punctuator();
        if (c == '{') braces_.push_back(false);
        if (c == '}' && !braces_.empty()) braces_.pop_back();
        add(Kind::Punct, at);
      }
    }
    if (!braces_.empty() && braces_.back()) fail(text_.size(), "a template literal is not closed");
    return std::move(tokens_);
  }

 private:
  char peek(std::size_t ahead) const { return i_ + ahead < text_.size() ? text_[i_ + ahead] : '\0'; }

  [[noreturn]] void fail(std::size_t at, const std::string& what) const {
    throw BundleError(path_ + ": cannot follow its syntax, " + what + ": " + line_at(text_, at));
  }

  void add(Kind kind, std::size_t at) { tokens_.push_back({kind, at, text_.substr(at, i_ - at)}); }

  // False at the end of the text.
  bool skip_space_and_comments() {
    while (i_ < text_.size()) {
      if (std::isspace(static_cast<unsigned char>(text_[i_]))) {
        ++i_;
      } else if (text_[i_] == '/' && peek(1) == '/') {
        i_ = text_.find('\n', i_);
        if (i_ == std::string::npos) i_ = text_.size();
      } else if (text_[i_] == '/' && peek(1) == '*') {
        std::size_t end = text_.find("*/", i_ + 2);
        if (end == std::string::npos) fail(i_, "a comment is not closed");
        i_ = end + 2;
      } else {
        return true;
      }
    }
    return false;
  }

  void string_literal(char quote) {
    const std::size_t at = i_++;
    for (; i_ < text_.size() && text_[i_] != quote; ++i_) {
      if (text_[i_] == '\\') ++i_;
      else if (text_[i_] == '\n') fail(at, "a string is not closed");
    }
    if (i_ >= text_.size()) fail(at, "a string is not closed");
    ++i_;
  }

  // From after "`" or an expression's "}" to the closing "`" or the next "${".
  void template_piece(std::size_t at, bool closes) {
    for (; i_ < text_.size(); ++i_) {
      if (text_[i_] == '\\') {
        ++i_;
      } else if (text_[i_] == '`') {
        ++i_;
        add(Kind::Template, at);
        tokens_.back().closes = closes;
        return;
      } else if (text_[i_] == '$' && peek(1) == '{') {
        i_ += 2;
        braces_.push_back(true);
        add(Kind::Template, at);
        tokens_.back().closes = closes;
        tokens_.back().opens = true;
        return;
      }
    }
    fail(at, "a template literal is not closed");
  }

  void number(std::size_t at) {
    const bool hex = text_[at] == '0' && (peek(1) == 'x' || peek(1) == 'X');
    while (i_ < text_.size()) {
      const char c = text_[i_];
      const bool exponent_sign = !hex && (c == '+' || c == '-') && (text_[i_ - 1] == 'e' || text_[i_ - 1] == 'E');
      if (name_char(static_cast<unsigned char>(c)) || c == '.' || exponent_sign) ++i_;
      else break;
    }
  }

  void regex_literal() {
    const std::size_t at = i_++;
    bool in_class = false;
    for (; i_ < text_.size(); ++i_) {
      const char c = text_[i_];
      if (c == '\n') break;
      if (c == '\\') ++i_;
      else if (c == '[') in_class = true;
      else if (c == ']') in_class = false;
      else if (c == '/' && !in_class) break;
    }
    if (i_ >= text_.size() || text_[i_] != '/') fail(at, "a regular expression is not closed");
    ++i_;
    while (i_ < text_.size() && name_char(static_cast<unsigned char>(text_[i_]))) ++i_;
  }

  void punctuator() {
    static const char* const kLongest[] = {">>>=", "...", "===", "!==", "**=", "<<=", ">>=", ">>>", "&&=", "||=",
                                           "?\?=", "=>",  "==",  "!=",  "<=",  ">=",  "&&",  "||",  "??",  "?.",
                                           "++",   "--",  "+=",  "-=",  "*=",  "/=",  "%=",  "&=",  "|=",  "^=",
                                           "**",   "<<",  ">>"};
    for (const char* p : kLongest)
      if (text_.compare(i_, std::strlen(p), p) == 0 &&
          !(p[0] == '?' && p[1] == '.' && std::isdigit(static_cast<unsigned char>(peek(2))))) {  // "a?.5:b"
        i_ += std::strlen(p);
        return;
      }
    ++i_;
  }

  const std::string& path_;
  const std::string& text_;
  std::size_t i_ = 0;
  std::vector<bool> braces_;  // each open "{" (false) or template "${" (true)
  std::vector<Token> tokens_;
};

// Whether only spaces stand between the start of its line and `at`.
bool starts_its_line(const std::string& text, std::size_t at) {
  while (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\t')) --at;
  return at == 0 || text[at - 1] == '\n';
}

bool assignment_operator(const Token* token) {
  static const std::set<std::string, std::less<>> operators = {
      "=", "+=", "-=", "*=", "/=", "%=", "**=", "<<=", ">>=", ">>>=", "&=", "|=", "^=", "&&=", "||=", "?\?=", "++",
      "--"};
  return token && token->kind == Kind::Punct && operators.count(token->text) > 0;
}

// The module's imports and exports, taken from its tokens, and its body without them. Import and
// export statements are taken where they start a line at the top level, each on one line; the
// module is refused where a joined copy would not run as the module does.
Module parse(const std::string& path, const std::string& text) {
  static const std::regex import_line(R"(^import \{([^}]*)\} from '([^']+)';\s*$)");
  static const std::regex export_line(R"(^export\s(async function\*?|function\*?|const|class)\s+([A-Za-z_$][\w$]*)(?![\w$]))");
  static const std::set<std::string, std::less<>> block_keywords = {"if", "for", "while", "switch", "catch", "with"};
  static const std::set<std::string, std::less<>> not_continuing = {"in", "instanceof", "of"};
  const std::vector<Token> tokens = Tokenizer(path, text).run();
  auto refuse = [&](const std::string& what, std::size_t at) -> BundleError {
    return BundleError(path + ": " + what + ": " + line_at(text, at));
  };

  struct Open {
    char kind;              // '(' '[' '{' or '$' for a template's "${"
    std::size_t at;
    bool function = false;  // a function's body
    std::size_t before = std::string::npos;  // for '(': the token before it
  };
  std::vector<Open> open;
  std::vector<std::size_t> concise;  // open.size() at each "=>" whose body is an expression
  std::size_t functions = 0;         // function bodies in `open`
  std::size_t closed_paren = std::string::npos, closed_paren_before = std::string::npos;
  std::vector<std::size_t> assigned;  // names given a new value
  std::vector<std::pair<std::size_t, std::size_t>> cut;  // ranges of text left out of the body
  Module module;

  auto close = [&](char kind, std::size_t at) {
    if (open.empty() || open.back().kind != kind) throw refuse("cannot follow its syntax, brackets do not match", at);
    if (open.back().function) --functions;
    open.pop_back();
    while (!concise.empty() && concise.back() > open.size()) concise.pop_back();
  };

  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const Token& t = tokens[k];
    const Token* prev = k > 0 ? &tokens[k - 1] : nullptr;
    const Token* next = k + 1 < tokens.size() ? &tokens[k + 1] : nullptr;

    // An arrow's expression body ends at a comma or semicolon of its own level, or at a line break
    // before a name that cannot continue it.
    while (!concise.empty() && concise.back() == open.size() && !is_punct(prev, "=>")) {
      const bool line_break = text.find('\n', prev->at + prev->text.size()) < t.at;
      const bool prev_ends_expression = prev->kind == Kind::Name || prev->kind == Kind::Number ||
                                        prev->kind == Kind::String || prev->kind == Kind::Regex ||
                                        (prev->kind == Kind::Template && !prev->opens) || is_punct(prev, ")") ||
                                        is_punct(prev, "]") || is_punct(prev, "}");
      if (is_punct(&t, ",") || is_punct(&t, ";") ||
          (line_break && t.kind == Kind::Name && !not_continuing.count(t.text) && prev_ends_expression))
        concise.pop_back();
      else
        break;
    }

    if (t.kind == Kind::Template) {
      if (t.closes) close('$', t.at);
      if (t.opens) open.push_back({'$', t.at});
      continue;
    }
    if (t.kind == Kind::Punct) {
      if (t.text == "(") {
        open.push_back({'(', t.at, false, k > 0 ? k - 1 : std::string::npos});
      } else if (t.text == "[") {
        open.push_back({'[', t.at});
      } else if (t.text == "{") {
        const bool after_parameters = is_punct(prev, ")") && closed_paren == k - 1 &&
                                      !(closed_paren_before != std::string::npos &&
                                        tokens[closed_paren_before].kind == Kind::Name &&
                                        (block_keywords.count(tokens[closed_paren_before].text) ||
                                         tokens[closed_paren_before].text == "await"));
        const bool function = is_punct(prev, "=>") || after_parameters;
        open.push_back({'{', t.at, function});
        if (function) ++functions;
      } else if (t.text == ")") {
        closed_paren_before = open.empty() ? std::string::npos : open.back().before;
        close('(', t.at);
        closed_paren = k;
      } else if (t.text == "]") {
        close('[', t.at);
      } else if (t.text == "}") {
        close('{', t.at);
      } else if (t.text == "=>" && !is_punct(next, "{")) {
        concise.push_back(open.size());
      }
      continue;
    }
    if (t.kind != Kind::Name) continue;

    // A property's name ("x.import", "{ export: 1 }") is no keyword.
    if (is_punct(prev, ".") || is_punct(prev, "?.") || is_punct(next, ":")) continue;
    const bool top_level_statement = open.empty() && concise.empty() && starts_its_line(text, t.at);
    const std::size_t eol = std::min(text.find('\n', t.at), text.size());
    const std::string rest = text.substr(t.at, eol - t.at);
    std::smatch m;
    if (t.text == "import") {
      if (is_punct(next, "(") || is_punct(next, ".")) throw refuse("cannot take a dynamic import", t.at);
      if (!top_level_statement) throw refuse("cannot take an import that does not start a line at the top level", t.at);
      if (!std::regex_match(rest, m, import_line)) throw refuse("cannot take the import", t.at);
      module.imports.push_back({names_of(path, m[1]), resolve(path, m[2])});
      std::size_t begin = t.at;
      while (begin > 0 && text[begin - 1] != '\n') --begin;
      cut.emplace_back(begin, eol);  // the line stays, empty, to keep the line numbers of the rest
      while (k + 1 < tokens.size() && tokens[k + 1].at < eol) ++k;
    } else if (t.text == "export") {
      if (!top_level_statement) throw refuse("cannot take an export that does not start a line at the top level", t.at);
      if (!std::regex_search(rest, m, export_line)) throw refuse("cannot take the export", t.at);
      module.exports.push_back(m[2]);
      cut.emplace_back(t.at, t.at + 7);
    } else if (t.text == "await" && functions == 0 && concise.empty()) {
      throw refuse("cannot take an await outside a function", t.at);
    } else if (!is(prev, Kind::Name, "const") && !is(prev, Kind::Name, "let") && !is(prev, Kind::Name, "var") &&
               (assignment_operator(next) || is_punct(prev, "++") || is_punct(prev, "--"))) {
      assigned.push_back(k);
    }
  }
  if (!open.empty()) throw refuse("cannot follow its syntax, a bracket is not closed", open.back().at);

  // Importers hold a copy of each export, taken when they start.
  for (std::size_t k : assigned)
    if (std::find(module.exports.begin(), module.exports.end(), tokens[k].text) != module.exports.end())
      throw refuse("cannot take a new value given to its export " + tokens[k].text, tokens[k].at);

  std::size_t from = 0;
  for (const auto& [begin, end] : cut) {
    module.body.append(text, from, begin - from);
    from = end;
  }
  module.body.append(text, from, std::string::npos);
  if (module.body.empty() || module.body.back() != '\n') module.body += '\n';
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
  // Each entry a name in quotes; a list read only in part would drop views without a word.
  std::vector<std::string> views;
  static const std::regex quoted(R"re('([A-Za-z0-9_-]+)'|"([A-Za-z0-9_-]+)")re");
  std::vector<std::string> entries;
  std::stringstream items(list[1].str());
  for (std::string item; std::getline(items, item, ',');) entries.push_back(trim(item));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::smatch name;
    if (entries[i].empty() && i + 1 == entries.size()) continue;  // after a trailing comma, or an empty list
    if (!std::regex_match(entries[i], name, quoted))
      throw BundleError("main.js: cannot take the VIEW_MODULES entry " + entries[i] +
                        " (each is a name of letters, digits, '_' and '-' in quotes)");
    views.push_back(name[1].matched ? name[1] : name[2]);
  }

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
    table += (table.empty() ? "'" : ", '") + view + "': " + variable_of(path);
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
