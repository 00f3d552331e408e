#include "setup/toml_1_1.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "setup/toml_chars.hpp"

namespace tessaly::setup {
namespace {

using toml_chars::is_digit;
bool is_hex(char c) { return toml_chars::hex_value(c) >= 0; }

// The source with edits made in source order; nothing is copied before the first edit.
class Rewriter {
 public:
  explicit Rewriter(std::string_view source) : source_(source) {}

  // [begin, end) of the source becomes `with`.
  void edit(std::size_t begin, std::size_t end, std::string_view with) {
    if (!form_) {
      form_.emplace();
      form_->text.reserve(source_.size() + 64);
      form_->from.reserve(source_.size() + 65);
    }
    copy_to(begin);
    form_->text.append(with);
    form_->from.insert(form_->from.end(), with.size(), begin);
    copied_ = end;
  }

  std::optional<TomlOneZeroForm> finish() {
    if (!form_) return std::nullopt;
    copy_to(source_.size());
    form_->from.push_back(source_.size());
    return std::move(form_);
  }

 private:
  void copy_to(std::size_t at) {
    form_->text.append(source_.substr(copied_, at - copied_));
    for (; copied_ < at; ++copied_) form_->from.push_back(copied_);
  }

  std::string_view source_;
  std::size_t copied_ = 0;
  std::optional<TomlOneZeroForm> form_;
};

// Where an inline table is, at its own level.
enum class Phase {
  key,          // after `{` or `,`: a key or the closing `}` comes next
  in_key,       // a key has begun, its `=` has not come
  value,        // after `=`
  after_value,  // a value has begun
};

struct Frame {
  char open;  // '[' or '{'
  Phase phase = Phase::key;
};

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s), out_(s) {}

  std::optional<TomlOneZeroForm> run() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t') {
        ++i_;
      } else if (newline_at(i_)) {
        newline();
      } else if (c == '#') {
        comment();
      } else {
        if (stack_.empty() && statement_start_) {
          statement_start_ = false;
          header_ = c == '[';
        }
        if (c == '"' || c == '\'') {
          token();
          string(c);
        } else if (header_) {
          ++i_;
        } else {
          other(c);
        }
      }
    }
    return out_.finish();
  }

 private:
  std::size_t newline_size(std::size_t p) const {
    if (p < s_.size() && s_[p] == '\n') return 1;
    if (p + 1 < s_.size() && s_[p] == '\r' && s_[p + 1] == '\n') return 2;
    return 0;
  }
  bool newline_at(std::size_t p) const { return newline_size(p) != 0; }

  // The end of the comment at `p`: its line end, or the end of the text.
  std::size_t comment_end(std::size_t p) const {
    while (p < s_.size() && !newline_at(p)) ++p;
    return p;
  }

  bool in_inline() const { return !stack_.empty() && stack_.back().open == '{'; }

  // Whether the first thing at or after `p`, past white space, line ends and comments, is `c`. The
  // place of that thing is kept: the line ends and comments before it ask for it again.
  bool next_is(std::size_t p, char c) {
    if (p < asked_ || p > found_) {
      asked_ = p;
      while (p < s_.size()) {
        if (s_[p] == ' ' || s_[p] == '\t') {
          ++p;
        } else if (newline_at(p)) {
          p += newline_size(p);
        } else if (s_[p] == '#') {
          p = comment_end(p);
        } else {
          break;
        }
      }
      found_ = p;
    }
    return found_ < s_.size() && s_[found_] == c;
  }

  // Whether a line end or comment of the inline table's own level, with `after` the place after
  // it, is white space to Codex: anywhere but inside a key, and after a whole key before its `=`.
  bool blank_allowed(std::size_t after) { return stack_.back().phase != Phase::in_key || next_is(after, '='); }

  // A key or value of the inline table's own level begins (or goes on).
  void token() {
    if (!in_inline()) return;
    Phase& phase = stack_.back().phase;
    if (phase == Phase::key) phase = Phase::in_key;
    if (phase == Phase::value) phase = Phase::after_value;
  }

  void newline() {
    const std::size_t size = newline_size(i_);
    if (in_inline() && blank_allowed(i_ + size)) {
      out_.edit(i_, i_ + size, "\t");
    } else if (stack_.empty()) {
      statement_start_ = true;
      header_ = false;
    }
    i_ += size;
  }

  void comment() {
    const std::size_t end = comment_end(i_);
    if (in_inline() && comment_allowed(i_ + 1, end) && blank_allowed(end)) out_.edit(i_, end, "");
    i_ = end;
  }

  // Whether [begin, end) holds only what a comment may hold: no control character but the tab, and
  // UTF-8 text. A comment that does not stays, for toml++ to refuse.
  bool comment_allowed(std::size_t begin, std::size_t end) const {
    const std::string_view body = s_.substr(begin, end - begin);
    for (char c : body) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
    }
    return core::is_valid_utf8(body);
  }

  void other(char c) {
    switch (c) {
      case '[':
      case '{':
        token();
        stack_.push_back(Frame{c});
        break;
      case ']':
      case '}':
        if (!stack_.empty() && stack_.back().open == (c == ']' ? '[' : '{')) stack_.pop_back();
        break;
      case ',':
        if (in_inline()) {
          Phase& phase = stack_.back().phase;
          if (phase == Phase::after_value && next_is(i_ + 1, '}')) out_.edit(i_, i_ + 1, " ");
          phase = Phase::key;
        }
        break;
      case '=':
        if (in_inline() && stack_.back().phase == Phase::in_key) stack_.back().phase = Phase::value;
        break;
      default:
        token();
        if (is_digit(c)) time();
    }
    ++i_;
  }

  // At a digit: a time `HH:MM` without seconds gets them. It starts a value or follows a date's
  // `T` or space, and no `:`, fraction or further digit follows it.
  void time() {
    const std::size_t p = i_;
    if (p + 5 > s_.size() || !is_digit(s_[p + 1]) || s_[p + 2] != ':' || !is_digit(s_[p + 3]) || !is_digit(s_[p + 4]))
      return;
    if (p > 0 && std::string_view(" \t\nTt=,[{").find(s_[p - 1]) == std::string_view::npos) return;
    if (p + 5 < s_.size() && (s_[p + 5] == ':' || s_[p + 5] == '.' || is_digit(s_[p + 5]))) return;
    out_.edit(p + 5, p + 5, ":00");
  }

  // At a backslash of a basic string.
  void escape() {
    const char e = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
    if (e == 'e') {
      out_.edit(i_, i_ + 2, "\\u001B");
      i_ += 2;
    } else if (e == 'x' && i_ + 3 < s_.size() && is_hex(s_[i_ + 2]) && is_hex(s_[i_ + 3])) {
      out_.edit(i_, i_ + 4, std::string("\\u00") + s_[i_ + 2] + s_[i_ + 3]);
      i_ += 4;
    } else {
      // The escaped character is skipped, so that `\\e` stays; a line end is the string's.
      i_ += i_ + 1 < s_.size() && !newline_at(i_ + 1) ? 2 : 1;
    }
  }

  // At the opening quote `q` of a string.
  void string(char q) {
    const bool basic = q == '"';
    if (s_.substr(i_, 3) == std::string(3, q)) {
      i_ += 3;
      while (i_ < s_.size()) {
        if (s_[i_] == q) {
          std::size_t run = 0;
          while (i_ + run < s_.size() && s_[i_ + run] == q) ++run;
          i_ += run;
          if (run >= 3) return;
        } else if (basic && s_[i_] == '\\') {
          escape();
        } else {
          ++i_;
        }
      }
      return;
    }
    ++i_;
    while (i_ < s_.size() && !newline_at(i_)) {
      if (s_[i_] == q) {
        ++i_;
        return;
      }
      if (basic && s_[i_] == '\\') {
        escape();
      } else {
        ++i_;
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  Rewriter out_;
  std::vector<Frame> stack_;
  bool statement_start_ = true;
  bool header_ = false;
  // What next_is last found: the place asked about and the place of the first thing from there.
  std::size_t asked_ = std::string_view::npos;
  std::size_t found_ = 0;
};

}  // namespace

std::optional<TomlOneZeroForm> toml_1_0_form(std::string_view text) { return Scanner(text).run(); }

std::pair<std::size_t, std::size_t> source_place(const TomlOneZeroForm& form, std::string_view source, std::size_t line,
                                                 std::size_t column) {
  const std::string& text = form.text;
  const auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  std::size_t at = 0;
  for (std::size_t l = 1; l < line && at < text.size(); ++at) {
    if (text[at] == '\n') ++l;
  }
  for (std::size_t c = 1; c < column && at < text.size() && text[at] != '\n'; ++c) {
    ++at;
    while (at < text.size() && continuation(text[at])) ++at;
  }
  const std::size_t from = std::min(form.from[std::min(at, form.from.size() - 1)], source.size());
  std::size_t source_line = 1;
  std::size_t source_column = 1;
  for (std::size_t k = 0; k < from; ++k) {
    if (source[k] == '\n') {
      ++source_line;
      source_column = 1;
    } else if (!continuation(source[k])) {
      ++source_column;
    }
  }
  return {source_line, source_column};
}

}  // namespace tessaly::setup
