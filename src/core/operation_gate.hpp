#pragma once

// The process-wide gate that lets one gated operation run at a time.

#include <cstdint>
#include <string_view>

#include "core/result.hpp"

namespace tessaly::core {

// Held by the one gated operation that is running. Releasing it (release() or destruction) frees
// the gate only while the gate still holds this guard's token.
class OperationGuard {
 public:
  OperationGuard() = default;  // holds nothing
  explicit OperationGuard(std::uint64_t token) : token_(token) {}
  OperationGuard(OperationGuard&& other) noexcept : token_(other.token_) { other.token_ = 0; }
  OperationGuard& operator=(OperationGuard&& other) noexcept;
  OperationGuard(const OperationGuard&) = delete;
  OperationGuard& operator=(const OperationGuard&) = delete;
  ~OperationGuard() { release(); }

  std::uint64_t token() const { return token_; }
  bool held() const { return token_ != 0; }
  void release() noexcept;

 private:
  std::uint64_t token_ = 0;
};

namespace operation_gate {

inline constexpr std::string_view kUnavailableText = "OPERATION_BUSY: operation gate is unavailable";

// Enters the process-wide gate under `name`, or answers "OPERATION_BUSY: {}" naming the operation
// that holds it. Never waits. Tokens are granted as 1, 2, 3, ...
Result<OperationGuard> try_begin(std::string_view name);

}  // namespace operation_gate
}  // namespace tessaly::core
