/*
 * Reads JSON text under strict rules and writes it back, for both the sorted and the
 * insertion-ordered value type. The nlohmann parser drives a builder through callbacks; the
 * builder keeps a stack of open containers and stops the parse by returning false, leaving its
 * reason behind for parse_strict to return as an error. Each public function is a thin choice of
 * value type, limits and duplicate rule over shared templates. The field readers share one lookup
 * that separates absent, null and wrongly typed members.
 */
#include "core/json.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tessaly::core {
namespace {

// SAX builder that refuses a key already present in the object being built (unless told to keep
// the last one) and nesting deeper than its bound, before the deeper value is read.
template <class J>
class StrictBuilder {
 public:
  StrictBuilder(std::optional<JsonLimits> limits, bool last_duplicate_wins)
      : limits_(limits), last_duplicate_wins_(last_duplicate_wins) {}

  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
  bool string(string_t& v) { return put(J(std::move(v))); }
  bool binary(binary_t& v) { return put(J::binary(std::move(v))); }

  // The limits are checked before the frame is pushed, so a refused container is never built.
  bool start_object(std::size_t) {
    if (!admit(true)) return false;
    stack_.push_back(Frame{J::object(), {}});
    return true;
  }
  bool key(string_t& k) {
    auto& top = stack_.back();
    // Each member is stored before the parser reports the next key, so `contains` sees the earlier
    // ones: in {"a":1,"a":2} the second "a" is refused here.
    if (!last_duplicate_wins_ && top.value.contains(k)) {
      error_ = "duplicate key `" + k + "`";
      return false;
    }
    top.key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    if (!admit(true)) return false;
    stack_.push_back(Frame{J::array(), {}});
    return true;
  }
  bool end_array() { return close(); }

  // Called for the parser's own errors. A refusal by `key` or `admit` ends the parse without
  // coming here, so its message is not overwritten.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  J take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // One open array or object. `key` is the member name waiting for its value and stays unused in
  // an array.
  struct Frame {
    J value;
    string_t key;
  };

  // Counts one more value against the limits; `nested` when it opens an array or object.
  bool admit(bool nested) {
    // Counting happens only when limits were given. With max_values 3, [1,2] passes as one array
    // and two scalars, while [1,2,3] fails at its fourth value.
    if (limits_ && ++values_ > limits_->max_values) {
      error_ = "JSON holds more than " + std::to_string(limits_->max_values) + " values";
      return false;
    }
    // A caller's limit can lower the depth bound but not raise it above kMaxJsonDepth.
    const std::size_t max_depth = limits_ ? std::min(limits_->max_depth, kMaxJsonDepth) : kMaxJsonDepth;
    // The stack size is the number of containers already open. With a bound of 2, [[1]] passes and
    // the third bracket of [[[1]]] is refused.
    if (nested && stack_.size() >= max_depth) {
      error_ = "JSON nested deeper than " + std::to_string(max_depth) + " levels";
      return false;
    }
    return true;
  }

  bool put(J v) {
    // Containers were counted when they opened; counting them again when `close` hands them over
    // would charge each one twice.
    if (!v.is_structured() && !admit(false)) return false;
    // With no container open, the value is the whole document.
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    auto& top = stack_.back();
    if (top.value.is_object()) {
      // Assignment overwrites an earlier value of the same key, which is how the last duplicate
      // wins when `key` lets it through.
      top.value[top.key] = std::move(v);
    } else {
      top.value.push_back(std::move(v));
    }
    return true;
  }
  // Moves the finished container out before its frame is popped, then attaches it to the frame
  // below or makes it the root. In {"a":[1]} the closing bracket stores [1] in the object under
  // "a".
  bool close() {
    J done = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(done));
  }

  std::optional<JsonLimits> limits_;
  bool last_duplicate_wins_;
  std::size_t values_ = 0;
  std::vector<Frame> stack_;
  // Complete only after a successful parse, since it is set when the outermost value ends.
  J root_;
  std::string error_;
};

template <class J>
Result<J> parse_strict(std::string_view text, std::optional<JsonLimits> limits = std::nullopt,
                       bool last_duplicate_wins = false) {
  // The reader's input adapter ends at a NUL, so whatever follows one would go unread.
  if (text.find('\0') != std::string_view::npos) return err("NUL byte in JSON text");
  StrictBuilder<J> builder(limits, last_duplicate_wins);
  bool ok = false;
  try {
    // The final `true` demands the end of the input after the value, so `1 x` is refused.
    ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& ex) {
    // Exceptions raised during the read, such as a failed allocation in the builder, become an
    // error result as well.
    return err(ex.what());
  }
  if (!ok) return err(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.take();
}

template <class J>
std::string dump(const J& value, int indent) {
  // An indent of -1 gives a single line. Non-ASCII text is written as UTF-8 rather than escaped,
  // and the `replace` handler matters because the default one throws on invalid UTF-8.
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

template <class J>
Error wrong_type(const J& value, std::string_view expected, std::string_view key) {
  return err(std::string("invalid type: ") + value.type_name() + ", expected " + std::string(expected) + " for `" +
             std::string(key) + "`");
}

template <class J>
Result<std::optional<std::string>> text_member(const J& record, std::string_view key, bool required) {
  auto it = record.find(key);
  // A null in a required member passes this test and is reported below as an invalid type, not as
  // a missing field.
  if (it == record.end() || (!required && it->is_null())) {
    if (required) return missing_field(key);
    return std::optional<std::string>();
  }
  if (!it->is_string()) return wrong_type(*it, "a string", key);
  return std::optional<std::string>(it->template get<std::string>());
}

template <class J>
Result<std::string> required_text(const J& record, std::string_view key) {
  // With `required` set, text_member returns an error instead of an empty optional, so the
  // dereference below has a value.
  TESSALY_TRY_ASSIGN(auto text, text_member(record, key, true));
  return std::move(*text);
}

}  // namespace

Error missing_field(std::string_view key) { return err("missing field `" + std::string(key) + "`"); }
Error invalid_type(const Json& value, std::string_view expected, std::string_view key) {
  return wrong_type(value, expected, key);
}
Error invalid_type(const OrderedJson& value, std::string_view expected, std::string_view key) {
  return wrong_type(value, expected, key);
}

Result<std::string> text_field(const Json& record, std::string_view key) { return required_text(record, key); }
Result<std::string> text_field(const OrderedJson& record, std::string_view key) { return required_text(record, key); }
Result<std::optional<std::string>> optional_text_field(const Json& record, std::string_view key) {
  return text_member(record, key, false);
}
Result<std::optional<std::string>> optional_text_field(const OrderedJson& record, std::string_view key) {
  return text_member(record, key, false);
}

Result<Json> parse_json(std::string_view text) { return parse_strict<Json>(text); }
Result<Json> parse_json(std::string_view text, JsonLimits limits) { return parse_strict<Json>(text, limits); }
Result<OrderedJson> parse_ordered_json(std::string_view text) { return parse_strict<OrderedJson>(text); }
Result<Json> parse_json_keeping_last_duplicate(std::string_view text) {
  return parse_strict<Json>(text, std::nullopt, true);
}

std::string to_compact(const Json& value) { return dump(value, -1); }
std::string to_compact(const OrderedJson& value) { return dump(value, -1); }
std::string to_pretty(const Json& value) { return dump(value, 2); }
std::string to_pretty(const OrderedJson& value) { return dump(value, 2); }

}  // namespace tessaly::core
