#include "core/operation_gate.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace tessaly::core {
namespace {

struct ActiveOperation {
  std::string name;
  std::uint64_t token;
};

// The slot. `poisoned` is set when a critical section was left by an exception: from then on
// the gate refuses every entry and ignores every release.
struct Slot {
  std::mutex mutex;
  std::optional<ActiveOperation> active;
  bool poisoned = false;
};

Slot& slot() {
  static Slot s;
  return s;
}

std::atomic<std::uint64_t> next_token{1};

}  // namespace

OperationGuard& OperationGuard::operator=(OperationGuard&& other) noexcept {
  if (this != &other) {
    release();
    token_ = other.token_;
    other.token_ = 0;
  }
  return *this;
}

void OperationGuard::release() noexcept {
  if (token_ == 0) return;
  std::uint64_t token = token_;
  token_ = 0;
  Slot& s = slot();
  try {
    std::lock_guard lock(s.mutex);
    if (s.poisoned) return;
    if (s.active && s.active->token == token) s.active.reset();
  } catch (...) {
    // A lock that cannot be taken leaves the slot as it is.
  }
}

namespace operation_gate {

Result<OperationGuard> try_begin(std::string_view name) {
  std::string wanted;
  try {
    wanted.assign(name);
  } catch (...) {
    return err(std::string(kUnavailableText));
  }
  Slot& s = slot();
  std::unique_lock<std::mutex> lock;
  try {
    lock = std::unique_lock(s.mutex);
  } catch (...) {
    return err(std::string(kUnavailableText));
  }
  if (s.poisoned) return err(std::string(kUnavailableText));
  try {
    if (!s.active) {
      std::uint64_t token = next_token.fetch_add(1);
      s.active = ActiveOperation{std::move(wanted), token};
      return OperationGuard(token);
    }
    return err("OPERATION_BUSY: " + s.active->name);
  } catch (...) {
    s.poisoned = true;
    return err(std::string(kUnavailableText));
  }
}

}  // namespace operation_gate
}  // namespace tessaly::core
