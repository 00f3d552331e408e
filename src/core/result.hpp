#pragma once

// Result and Status, a value or a failure (its text and its kind), and the macros that pass a failure on.

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace tessaly::core {

// What a failure is, where a caller decides by it. Set where the cause is known (the HTTP client
// from libcurl's code, the platform client from the status); the text is for the user alone and is
// never read back.
enum class ErrorKind {
  other,
  connect_timeout,   // no connection within the time-out
  answer_timeout,    // connected, but the answer (or its body) did not come in time
  send_timeout,      // connected, but the request could not be sent in time
  dns,               // the host (or the proxy's) did not resolve
  redirect_refused,  // a request with a body was redirected to another origin and not sent there
  unauthorized,      // the service answered HTTP 401
};

inline bool is_timeout(ErrorKind kind) {
  return kind == ErrorKind::connect_timeout || kind == ErrorKind::answer_timeout || kind == ErrorKind::send_timeout;
}

// A failure carried by a Result: the user's text and its kind.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::other;
};

inline Error err(std::string message, ErrorKind kind = ErrorKind::other) { return Error{std::move(message), kind}; }

// Either a value or a failure. Errors are values: nothing of ours throws across module lines.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT(implicit)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const {
    assert(!ok());
    return std::get<1>(v_).message;
  }
  ErrorKind error_kind() const {
    assert(!ok());
    return std::get<1>(v_).kind;
  }
  Error take_error() && { return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : T(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT(implicit)

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const {
    assert(failed_);
    return error_.message;
  }
  ErrorKind error_kind() const {
    assert(failed_);
    return error_.kind;
  }
  Error take_error() && { return std::move(error_); }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace tessaly::core

// Evaluates a Result expression; on failure returns its error from the enclosing function.
#define TESSALY_TRY_CONCAT_INNER(a, b) a##b
#define TESSALY_TRY_CONCAT(a, b) TESSALY_TRY_CONCAT_INNER(a, b)
#define TESSALY_TRY(expr)                                                              \
  do {                                                                                 \
    auto&& tessaly_try_result_ = (expr);                                               \
    if (!tessaly_try_result_.ok()) return std::move(tessaly_try_result_).take_error(); \
  } while (0)
#define TESSALY_TRY_ASSIGN(lhs, expr) TESSALY_TRY_ASSIGN_IMPL(TESSALY_TRY_CONCAT(tessaly_try_, __LINE__), lhs, expr)
#define TESSALY_TRY_ASSIGN_IMPL(tmp, lhs, expr)      \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) return std::move(tmp).take_error(); \
  lhs = std::move(tmp).value()
