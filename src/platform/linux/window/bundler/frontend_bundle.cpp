#include "frontend_bundle.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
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
  // `const MARKUP = `...`;` at the top level: its text, or why it cannot be rendered with the page.
  std::optional<std::string> markup;
  std::string markup_problem;
};

// The module whose hydrateIcons() fills the icons of the page's first frame.
constexpr const char* kIconsModule = "shell/dom.js";
constexpr const char* kIconsFunction = "hydrateIcons";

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

// What a "/" right after a token starts.
enum class Slash : unsigned char { Regex, Division, Unsure };

// What the token after a token starts, where that matters (a "{" as a block or an object, a
// function or class as a declaration or an expression).
enum class Next : unsigned char {
  Statement,
  Expression,
  Unsure,
  Operator,    // an expression ended: on its line only an operator may follow, after a line break a statement
  Restricted,  // return, yield: an expression on its line, a statement after a line break
};

struct Token {
  Kind kind;
  std::size_t at;
  std::string text;
  bool opens = false;   // a template piece that ends with `${`
  bool closes = false;  // a template piece that starts after an expression's `}`
  Slash slash = Slash::Division;
  Next next = Next::Operator;
  bool literal = false;     // a "[" or "{" that opens an array or object literal, or a pattern
  bool control = false;     // a "(" or ")" of the head of if, for, while, with, switch or catch
  bool parameters = false;  // a "(" of a function's parameters
  // For a "(", "[" or "{", or a template piece ending in "${": the token that closes it (for a
  // template, its next piece). For every token: the opening token of the bracket it stands in.
  std::size_t partner = std::string::npos;
  std::size_t around = std::string::npos;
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
      } else if (c == '}' && frames_.back().bracket == '$') {
        tokens_[frames_.back().token].partner = tokens_.size();  // the piece read next
        frames_.pop_back();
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
      } else if (c == '/' && slash_here() == Slash::Regex) {
        regex_literal();
        add(Kind::Regex, at);
      } else {
        if (c == '/' && slash_here() == Slash::Unsure)
          fail(at, "a \"/\" on line " + std::to_string(std::count(text_.begin(), text_.begin() + at, '\n') + 1) +
                       " may start a regular expression or divide");
        punctuator();
        add(Kind::Punct, at);
      }
    }
    if (frames_.back().bracket == '$') fail(text_.size(), "a template literal is not closed");
    return std::move(tokens_);
  }

 private:
  // What is inside an open bracket.
  enum class Inside : unsigned char { Statements, Members, Expression, Unknown };

  struct Frame {
    char bracket;       // ( [ { or $ for a template's ${; \0 for the module itself
    std::size_t token;  // the opening token
    Inside inside = Inside::Expression;
    Slash after = Slash::Division;  // what a "/" after the closing bracket starts
    int ternaries = 0;              // "?" waiting for their ":"
    Slash body = Slash::Division;   // for a function's parameters: `after` of its body
  };

  char peek(std::size_t ahead) const { return i_ + ahead < text_.size() ? text_[i_ + ahead] : '\0'; }

  [[noreturn]] void fail(std::size_t at, const std::string& what) const {
    throw BundleError(path_ + ": cannot follow its syntax, " + what + ": " + line_at(text_, at));
  }

  Slash slash_here() const { return tokens_.empty() ? Slash::Regex : tokens_.back().slash; }

  const Token* back(std::size_t ahead = 0) const {
    return tokens_.size() > ahead ? &tokens_[tokens_.size() - 1 - ahead] : nullptr;
  }

  // Whether the token `ahead` before the next one is a property's name ("x.if", "a?.return").
  bool property(std::size_t ahead) const {
    const Token* name = back(ahead);
    return name && name->kind == Kind::Name && (is_punct(back(ahead + 1), ".") || is_punct(back(ahead + 1), "?."));
  }

  // What the token at `at` starts, after `previous`: a statement, an expression, or unsure.
  Next start_after(const Token* previous, std::size_t at) const {
    if (!previous) return Next::Statement;
    const bool line_break = text_.find('\n', previous->at + previous->text.size()) < at;
    switch (previous->next) {
      case Next::Operator: return line_break ? Next::Statement : Next::Unsure;
      case Next::Restricted: return line_break ? Next::Statement : Next::Expression;
      default: return previous->next;
    }
  }

  // Whether the next token stands in the head of a for loop ("of" is a name elsewhere).
  bool in_loop_head() const {
    const Frame& top = frames_.back();
    return top.bracket == '(' && tokens_[top.token].control && top.token > 0 &&
           (is(&tokens_[top.token - 1], Kind::Name, "for") || is(&tokens_[top.token - 1], Kind::Name, "await"));
  }

  static Slash after_body(Next start) {
    return start == Next::Statement ? Slash::Regex : start == Next::Expression ? Slash::Division : Slash::Unsure;
  }

  void close(char bracket, std::size_t at) {
    if (frames_.size() < 2 || frames_.back().bracket != bracket) fail(at, "brackets do not match");
    tokens_[frames_.back().token].partner = tokens_.size();  // the closing token, added next
    closed_ = frames_.back();
    frames_.pop_back();
    while (!classes_.empty() && classes_.back().first > frames_.size()) classes_.pop_back();
  }

  void add(Kind kind, std::size_t at, bool opens = false, bool closes = false) {
    Token token{kind, at, text_.substr(at, i_ - at), opens, closes};
    token.around = frames_.back().token;
    const Token* previous = back();
    // A function's name and "*" stand between "function" and its parameters.
    if (function_ && kind != Kind::Name && !is_punct(&token, "(") && !is_punct(&token, "*")) function_.reset();
    if (kind == Kind::Name)
      name(token, previous);
    else if (kind == Kind::Punct) {
      punct(token, previous);
      if (token.text == ")" || token.text == "]" || token.text == "}") token.around = frames_.back().token;
    } else if (kind == Kind::Template && opens) {
      token.slash = Slash::Regex;
      token.next = Next::Expression;
      frames_.push_back({'$', tokens_.size()});
    }
    tokens_.push_back(std::move(token));
  }

  void name(Token& token, const Token* previous) {
    static const std::set<std::string, std::less<>> operators_by_name = {
        "typeof", "instanceof", "in", "of", "new", "delete", "void", "throw", "case", "await", "extends"};
    static const std::set<std::string, std::less<>> before_a_statement = {"else",    "do",    "try",
                                                                          "finally", "catch", "export"};
    const std::string& word = token.text;
    if (is_punct(previous, ".") || is_punct(previous, "?.")) return;  // a property's name
    if (word == "function") {
      // "async function" starts where "async" does.
      const bool async =
          is(previous, Kind::Name, "async") && !property(0) && text_.find('\n', previous->at) >= token.at;
      function_ = after_body(start_after(async ? back(1) : previous, async ? previous->at : token.at));
    } else if (word == "class") {
      classes_.emplace_back(frames_.size(), after_body(start_after(previous, token.at)));
    }
    if (word == "return" || word == "yield") {
      token.slash = Slash::Regex;
      token.next = Next::Restricted;
    } else if (before_a_statement.count(word)) {
      token.slash = Slash::Regex;
      token.next = Next::Statement;
    } else if (operators_by_name.count(word) && (word != "of" || in_loop_head())) {
      token.slash = Slash::Regex;
      token.next = Next::Expression;
    } else if (word == "const" || word == "let" || word == "var" || word == "function" || word == "class") {
      token.next = Next::Expression;
    }
  }

  void punct(Token& token, const Token* previous) {
    static const std::set<std::string, std::less<>> control_keywords = {"if",   "for",    "while",
                                                                        "with", "switch", "catch"};
    const std::string& p = token.text;
    Frame& top = frames_.back();
    token.slash = Slash::Regex;
    token.next = Next::Expression;
    if (p == "(") {
      Frame frame{'(', tokens_.size()};
      if (function_) {
        token.parameters = true;
        frame.body = *function_;
        function_.reset();
      } else if ((previous && previous->kind == Kind::Name && !property(0) && control_keywords.count(previous->text)) ||
                 (is(previous, Kind::Name, "await") && is(back(1), Kind::Name, "for"))) {
        token.control = true;
      }
      frames_.push_back(frame);
    } else if (p == ")") {
      close('(', token.at);
      token.control = tokens_[closed_.token].control;
      token.slash = token.control ? Slash::Regex : Slash::Division;
      token.next = token.control ? Next::Statement : Next::Operator;
    } else if (p == "[") {
      token.literal = slash_here() != Slash::Division;
      frames_.push_back({'[', tokens_.size()});
    } else if (p == "]") {
      close('[', token.at);
      token.slash = Slash::Division;
      token.next = Next::Operator;
    } else if (p == "{") {
      Frame frame = brace(token, previous);
      token.next = frame.inside == Inside::Statements ? Next::Statement : Next::Unsure;
      frames_.push_back(frame);
    } else if (p == "}") {
      close('{', token.at);
      token.slash = closed_.after;
      token.next = closed_.after == Slash::Regex      ? Next::Statement
                   : closed_.after == Slash::Division ? Next::Operator
                                                      : Next::Unsure;
    } else if (p == "++" || p == "--") {
      token.slash = Slash::Division;
      token.next = Next::Operator;
    } else if (p == "?") {
      ++top.ternaries;
    } else if (p == ":") {
      if (top.ternaries > 0)
        --top.ternaries;
      else if (top.inside == Inside::Statements)
        token.next = Next::Statement;  // a label or a case
      else if (top.inside == Inside::Unknown)
        token.next = Next::Unsure;
    } else if (p == ";") {
      if (top.bracket != '(') token.next = Next::Statement;
    } else if (p == "=>" && is_punct(previous, ")")) {
      tokens_[closed_.token].parameters = true;
    }
    // A class's body follows its name and heritage, which hold none of these at their own level.
    if ((p == ";" || p == "," || p == "=" || p == ":") && !classes_.empty() && classes_.back().first == frames_.size())
      classes_.pop_back();
  }

  // What a "{" opens, from what stands before it.
  Frame brace(Token& token, const Token* previous) {
    Frame frame{'{', tokens_.size()};
    const Inside around = frames_.back().inside;
    const bool after_paren = is_punct(previous, ")");
    if (!classes_.empty() && classes_.back().first == frames_.size()) {
      frame.inside = Inside::Members;
      frame.after = classes_.back().second;
      classes_.pop_back();
    } else if (is_punct(previous, "=>")) {
      frame.inside = Inside::Statements;  // an arrow's body: a "/" after it starts a statement or is an error
      frame.after = Slash::Unsure;
    } else if (after_paren && tokens_[closed_.token].parameters) {
      frame.inside = Inside::Statements;
      frame.after = closed_.body;
    } else if ((after_paren && !previous->control && around == Inside::Members) ||
               (is(previous, Kind::Name, "static") && around == Inside::Members)) {
      if (after_paren) tokens_[closed_.token].parameters = true;
      frame.inside = Inside::Statements;  // a method's body, or a class's static block
      frame.after = Slash::Unsure;
    } else {
      switch (start_after(previous, token.at)) {
        case Next::Statement:
          frame.inside = Inside::Statements;
          frame.after = Slash::Regex;
          break;
        case Next::Expression:
          frame.inside = Inside::Members;
          frame.after = Slash::Division;
          token.literal = true;
          break;
        default: frame.inside = Inside::Unknown; frame.after = Slash::Unsure;
      }
    }
    return frame;
  }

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
      if (text_[i_] == '\\')
        ++i_;
      else if (text_[i_] == '\n')
        fail(at, "a string is not closed");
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
        add(Kind::Template, at, false, closes);
        return;
      } else if (text_[i_] == '$' && peek(1) == '{') {
        i_ += 2;
        add(Kind::Template, at, true, closes);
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
      if (name_char(static_cast<unsigned char>(c)) || c == '.' || exponent_sign)
        ++i_;
      else
        break;
    }
  }

  void regex_literal() {
    const std::size_t at = i_++;
    bool in_class = false;
    for (; i_ < text_.size(); ++i_) {
      const char c = text_[i_];
      if (c == '\n') break;
      if (c == '\\')
        ++i_;
      else if (c == '[')
        in_class = true;
      else if (c == ']')
        in_class = false;
      else if (c == '/' && !in_class)
        break;
    }
    if (i_ >= text_.size() || text_[i_] != '/') fail(at, "a regular expression is not closed");
    ++i_;
    while (i_ < text_.size() && name_char(static_cast<unsigned char>(text_[i_]))) ++i_;
  }

  void punctuator() {
    static const char* const kLongest[] = {
        ">>>=", "...", "===", "!==", "**=", "<<=", ">>=", ">>>", "&&=", "||=", "?\?=",
        "=>",   "==",  "!=",  "<=",  ">=",  "&&",  "||",  "??",  "?.",  "++",  "--",
        "+=",   "-=",  "*=",  "/=",  "%=",  "&=",  "|=",  "^=",  "**",  "<<",  ">>"};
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
  std::vector<Frame> frames_{Frame{'\0', std::string::npos, Inside::Statements}};
  Frame closed_{'\0', std::string::npos};               // the bracket closed last
  std::optional<Slash> function_;                       // after "function": `after` of its body
  std::vector<std::pair<std::size_t, Slash>> classes_;  // after "class": frames_.size() there, `after` of its body
  std::vector<Token> tokens_;
};

// Whether only spaces stand between the start of its line and `at`.
bool starts_its_line(const std::string& text, std::size_t at) {
  while (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\t')) --at;
  return at == 0 || text[at - 1] == '\n';
}

bool assignment_operator(const Token* token) {
  static const std::set<std::string, std::less<>> operators = {
      "=",    "+=", "-=", "*=", "/=",  "%=",  "**=",  "<<=", ">>=",
      ">>>=", "&=", "|=", "^=", "&&=", "||=", "?\?=", "++",  "--"};
  return token && token->kind == Kind::Punct && operators.count(token->text) > 0;
}

// The token after the one at `k`, or after the brackets or template that it opens.
std::size_t past(const std::vector<Token>& tokens, std::size_t k) {
  if (tokens[k].partner == std::string::npos) return k + 1;
  do k = tokens[k].partner;
  while (tokens[k].kind == Kind::Template && tokens[k].opens);
  return k + 1;
}

// The names the destructuring pattern opened at `at` gives new values to: `[a, [b], ...c]`,
// `{ a, key: b, [key]: c, ...d }`, each with or without a default. A default is read, not given a
// value, and a member (`[o.a]`) is no name.
void pattern_targets(const std::vector<Token>& tokens, std::size_t at, std::vector<std::size_t>& names) {
  const std::size_t end = tokens[at].partner;
  const bool object = tokens[at].text == "{";
  auto ends_element = [&](std::size_t k) { return k == end || is_punct(&tokens[k], ",") || is_punct(&tokens[k], "="); };
  for (std::size_t k = at + 1; k < end;) {
    if (is_punct(&tokens[k], ",")) {
      ++k;
      continue;
    }
    if (is_punct(&tokens[k], "...")) {
      ++k;
    } else if (object) {
      const std::size_t key_end = is_punct(&tokens[k], "[") ? tokens[k].partner + 1 : k + 1;
      if (key_end < end && is_punct(&tokens[key_end], ":")) k = key_end + 1;
    }
    if (k < end && (is_punct(&tokens[k], "[") || is_punct(&tokens[k], "{")) && ends_element(tokens[k].partner + 1)) {
      pattern_targets(tokens, k, names);
      k = tokens[k].partner + 1;
    } else if (k < end && tokens[k].kind == Kind::Name && ends_element(k + 1)) {
      names.push_back(k++);
    }
    while (k < end && !is_punct(&tokens[k], ",")) k = past(tokens, k);  // a member, or a default
  }
}

// The names given new values by destructuring: `[a, b] = …`, `({ a } = …)`, and `for (a of …)`,
// `for ([a] of …)` and their `in` forms. The patterns of declarations and of parameters declare.
std::vector<std::size_t> destructured(const std::vector<Token>& tokens) {
  auto token = [&](std::size_t k) { return k < tokens.size() ? &tokens[k] : nullptr; };
  auto pattern = [&](std::size_t k) {
    return k < tokens.size() && tokens[k].literal && (is_punct(&tokens[k], "[") || is_punct(&tokens[k], "{"));
  };
  std::vector<std::size_t> names;
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const Token* prev = token(k - 1);
    if (is_punct(&tokens[k], "(") && tokens[k].control &&
        (is(prev, Kind::Name, "for") || is(prev, Kind::Name, "await"))) {
      const std::size_t target_end = pattern(k + 1) ? tokens[k + 1].partner + 1 : k + 2;
      if (is(token(target_end), Kind::Name, "of") || is(token(target_end), Kind::Name, "in")) {
        if (pattern(k + 1))
          pattern_targets(tokens, k + 1, names);
        else if (tokens[k + 1].kind == Kind::Name)
          names.push_back(k + 1);
      }
      continue;
    }
    if (!pattern(k) || !is_punct(token(tokens[k].partner + 1), "=")) continue;
    const std::size_t around = tokens[k].around;
    const bool declares =
        is(prev, Kind::Name, "const") || is(prev, Kind::Name, "let") || is(prev, Kind::Name, "var") ||
        (around != std::string::npos && tokens[around].parameters && (is_punct(prev, "(") || is_punct(prev, ",")));
    if (!declares) pattern_targets(tokens, k, names);
    k = tokens[k].partner;
  }
  return names;
}

// The module's imports and exports, taken from its tokens, and its body without them. Import and
// export statements are taken where they start a line at the top level, each on one line; the
// module is refused where a joined copy would not run as the module does.
Module parse(const std::string& path, const std::string& text) {
  static const std::regex import_line(R"(^import \{([^}]*)\} from '([^']+)';\s*$)");
  static const std::regex export_line(
      R"(^export\s(async function\*?|function\*?|const|class)\s+([A-Za-z_$][\w$]*)(?![\w$]))");
  static const std::set<std::string, std::less<>> block_keywords = {"if", "for", "while", "switch", "catch", "with"};
  static const std::set<std::string, std::less<>> not_continuing = {"in", "instanceof", "of"};
  const std::vector<Token> tokens = Tokenizer(path, text).run();
  auto refuse = [&](const std::string& what, std::size_t at) -> BundleError {
    return BundleError(path + ": " + what + ": " + line_at(text, at));
  };

  struct Open {
    char kind;  // '(' '[' '{' or '$' for a template's "${"
    std::size_t at;
    bool function = false;                   // a function's body
    std::size_t before = std::string::npos;  // for '(': the token before it
  };
  std::vector<Open> open;
  std::vector<std::size_t> concise;  // open.size() at each "=>" whose body is an expression
  std::size_t functions = 0;         // function bodies in `open`
  std::size_t closed_paren = std::string::npos, closed_paren_before = std::string::npos;
  std::vector<std::size_t> assigned;                     // names given a new value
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
        const bool after_parameters =
            is_punct(prev, ")") && closed_paren == k - 1 &&
            !(closed_paren_before != std::string::npos && tokens[closed_paren_before].kind == Kind::Name &&
              (block_keywords.count(tokens[closed_paren_before].text) || tokens[closed_paren_before].text == "await"));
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
    if (t.text == "const" && top_level_statement && k + 3 < tokens.size() && is(&tokens[k + 1], Kind::Name, "MARKUP") &&
        is_punct(&tokens[k + 2], "=")) {
      const Token& value = tokens[k + 3];
      const bool plain =
          value.kind == Kind::Template && !value.opens && k + 4 < tokens.size() && is_punct(&tokens[k + 4], ";");
      const std::string text = plain ? value.text.substr(1, value.text.size() - 2) : "";
      if (!plain)
        module.markup_problem = "its MARKUP is not one template literal without ${...}";
      else if (text.find('\\') != std::string::npos)
        module.markup_problem = "its MARKUP holds an escape";
      else
        module.markup = text;
    }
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

  const std::vector<std::size_t> destructuring = destructured(tokens);
  assigned.insert(assigned.end(), destructuring.begin(), destructuring.end());
  std::sort(assigned.begin(), assigned.end());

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

// A module as the bundle holds it: a constant of what it exports, from a function of its own scope.
std::string joined_module(const std::string& path, const Module& module, const std::map<std::string, Module>& modules) {
  std::string exports;
  for (const std::string& name : module.exports) exports += (exports.empty() ? "" : ", ") + name;
  return "\n// " + path + "\nconst " + variable_of(path) + " = (() => {\n" + imports_of(path, module, modules) +
         module.body + "return { " + exports + " };\n})();\n";
}

// Whether `text` holds `needle` in any case of its ASCII letters.
bool holds_folded(const std::string& text, std::string_view needle) {
  return std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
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

  // A view without a module is left out, and its import fails as a missing module's does. The views
  // after the first come from the later file, read and joined when one of them is first asked for.
  const std::string lookup =
      "(Object.hasOwn(__page_views, name) ? Promise.resolve(__page_views[name])"
      " : __page_later_views().then((views) => (Object.hasOwn(views, name) ? views[name]"
      " : Promise.reject(new TypeError(`no view module ${name}`)))))";
  main.replace(at, std::string(kViewsImport).size(), lookup);

  Graph graph{root, {}, {}, {}};
  Module entry = parse("main.js", main);
  graph.done["main.js"] = false;
  for (const Import& dependency : entry.imports) graph.add(dependency.module);
  const auto view_path = [&](const std::string& view) -> std::optional<std::string> {
    const std::string path = "views/" + view + ".js";
    std::error_code ignored;
    if (!fs::is_regular_file(root / path, ignored)) return std::nullopt;
    return path;
  };
  std::string table;
  Bundle bundle;
  if (!views.empty())
    if (auto path = view_path(views.front())) {
      graph.add(*path);
      table = "'" + views.front() + "': " + variable_of(*path);
      const Module& first = graph.modules.at(*path);
      bundle.first_view = views.front();
      bundle.first_markup = first.markup;
      bundle.first_markup_problem =
          first.markup ? "" : *path + ": " + (first.markup_problem.empty() ? "names no MARKUP" : first.markup_problem);
    }
  // The later views, and the modules they import that main.js does not hold.
  Graph later{root, graph.modules, graph.done, {}};
  std::string later_table;
  for (std::size_t i = 1; i < views.size(); ++i) {
    auto path = view_path(views[i]);
    if (!path) continue;
    later.add(*path);
    later_table += (later_table.empty() ? "'" : ", '") + views[i] + "': " + variable_of(*path);
  }

  std::map<std::string, std::string> variables;
  const auto join = [&](const Graph& from, std::string& out) {
    for (const std::string& path : from.order) {
      const std::string variable = variable_of(path);
      if (auto [it, fresh] = variables.emplace(variable, path); !fresh)
        throw BundleError(path + " and " + it->second + " would share one name in the bundle");
      out += joined_module(path, from.modules.at(path), from.modules);
      bundle.joined.insert(path);
    }
  };
  bundle.module = "// The page's modules, joined when the program was built; each keeps its own scope.\n";
  join(graph, bundle.module);

  // What the later file takes from main.js: the modules of main.js that its modules import.
  std::set<std::string> shared;
  for (const std::string& path : later.order)
    for (const Import& dependency : later.modules.at(path).imports)
      if (graph.done.count(dependency.module)) shared.insert(variable_of(dependency.module));
  std::string handed;
  for (const std::string& variable : shared) handed += (handed.empty() ? "" : ", ") + variable;
  bundle.later =
      std::string("// The page's views after the first, joined when the program was built. main.js reads this\n") +
      "// file when one of them is first asked for and hands it the modules they share with it.\n" +
      "export function join({ " + handed + " }) {\n";
  join(later, bundle.later);
  bundle.later += "return { " + later_table + " };\n}\n";

  // The later file is read with main.js's own query (its version), so that a cached copy of an older
  // build is never joined to this one.
  bundle.module += "\n// main.js\nconst __page_views = { " + table + " };\nlet __page_later = null;\n" +
                   "const __page_later_views = () => (__page_later = __page_later || import(`./" +
                   std::string(kLaterViewsFile) +
                   "${new URL(import.meta.url).search}`).then((joined) => joined.join({ " + handed + " })));\n" +
                   "(() => {\n" + imports_of("main.js", entry, graph.modules) + entry.body + "})();\n";
  bundle.joined.insert("main.js");

  // The icons of the first frame: the icons module with what it imports, on its own, and its call.
  std::error_code ignored;
  if (fs::is_regular_file(root / kIconsModule, ignored)) {
    Graph icons{root, {}, {}, {}};
    icons.add(kIconsModule);
    const std::vector<std::string>& exported = icons.modules.at(kIconsModule).exports;
    if (std::find(exported.begin(), exported.end(), kIconsFunction) == exported.end())
      throw BundleError(std::string(kIconsModule) + ": exports no " + kIconsFunction);
    bundle.icons = "(() => {";
    for (const std::string& path : icons.order)
      bundle.icons += joined_module(path, icons.modules.at(path), icons.modules);
    bundle.icons += variable_of(kIconsModule) + "." + kIconsFunction + "();\n})();\n";
  }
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

std::string served_index(const std::string& index_html, const Bundle& bundle, const std::string& styles_css) {
  static const std::regex style_link(R"re(^(\s*)<link rel="stylesheet" href="\./styles\.css(\?[\w.=&-]*)?">\s*$)re");
  static const std::regex module_script(
      R"re(^(\s*)<script type="module" src="(\./main\.js(\?[\w.=&-]*)?)"></script>\s*$)re");
  if (!bundle.first_markup)
    throw BundleError(bundle.first_view.empty() ? "no first view" : bundle.first_markup_problem);
  const std::string& markup = *bundle.first_markup;
  // A script in markup set as innerHTML never runs; in the page it would.
  if (holds_folded(markup, "<script")) throw BundleError(bundle.first_view + ": its MARKUP holds a <script>");
  if (holds_folded(styles_css, "</style"))
    throw BundleError("styles.css: holds </style, which would end it in the page");
  if (bundle.icons.empty()) throw BundleError(std::string(kIconsModule) + ": cannot be read");
  if (holds_folded(bundle.icons, "</script") || bundle.icons.find("<!--") != std::string::npos)
    throw BundleError(std::string(kIconsModule) +
                      " or a module it imports: holds </script or <!--, which would end it in the page");
  const std::regex panel(R"re(^(\s*<section\b[^>]*\bdata-view-panel=")re" + bundle.first_view +
                         R"re("[^>]*)></section>\s*$)re");

  std::string out;
  int styles = 0, panels = 0, scripts = 0;
  std::stringstream lines(drop_joined_preloads(index_html, bundle.joined));
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, style_link)) {
      ++styles;
      out += m[1].str() + "<style>\n" + styles_css + (styles_css.empty() || styles_css.back() == '\n' ? "" : "\n") +
             m[1].str() + "</style>\n";
    } else if (std::regex_match(line, m, panel)) {
      ++panels;
      out += m[1].str() + " data-prerendered>" + markup + "</section>\n";
    } else if (std::regex_match(line, m, module_script)) {
      ++scripts;
      out += m[1].str() + "<script>\n" + bundle.icons +
             "// The shell's script runs once this first frame is painted, whose time it is given.\n"
             "requestAnimationFrame(() => setTimeout(() => {\n"
             "  window.__TESSALY_FIRST_FRAME__ = performance.now();\n"
             "  import('" +
             m[2].str() +
             "');\n"
             "}, 0));\n" +
             m[1].str() + "</script>\n";
    } else {
      out += line + "\n";
    }
  }
  const auto once = [](int count, const std::string& what) {
    if (count != 1) throw BundleError("index.html: holds " + what + " " + std::to_string(count) + " times, not once");
  };
  once(styles, "<link rel=\"stylesheet\" href=\"./styles.css\">");
  once(panels, "the empty <section data-view-panel=\"" + bundle.first_view + "\"></section>");
  once(scripts, "<script type=\"module\" src=\"./main.js\"></script>");
  return out;
}

}  // namespace tessaly::platform::window_shell
