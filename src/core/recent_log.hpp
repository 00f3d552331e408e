#pragma once

// The process-wide buffer of recent masked log lines that a diagnostics bundle carries.

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"

namespace tessaly::core {

// Bounded first-in-first-out store of masked log lines (not thread-safe on its own).
class LogBuffer {
 public:
  static constexpr std::size_t kMaxLineBytes = core::kMaxLineBytes;
  static constexpr std::size_t kMaxTotalBytes = 262144;  // sum of (line length + 1)
  static constexpr std::string_view kTruncatedMarker = core::kTruncatedMarker;

  // The line masked by the full redaction, then kept within the bound of `bounded_line`.
  static std::string prepare_entry(std::string_view line);
  // Appends a prepared entry, evicting the oldest lines until it fits.
  void append(std::string entry);
  void push(std::string_view line) { append(prepare_entry(line)); }

  std::vector<std::string> entries() const { return {entries_.begin(), entries_.end()}; }
  // Each entry, oldest first.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (const std::string& entry : entries_) visit(std::string_view(entry));
  }
  std::size_t total_bytes() const { return total_bytes_; }

 private:
  std::deque<std::string> entries_;
  std::size_t total_bytes_ = 0;
};

// The process-wide recent-log buffer; any thread.
void record_log(std::string_view line);
// Its lines, oldest first, as stored (already masked once).
std::vector<std::string> recent_log_entries();
// The buffer handed to `read` under its lock, for a reader that goes through the lines without
// copying them. `read` must not record a line.
void read_recent_log(const std::function<void(const LogBuffer&)>& read);

}  // namespace tessaly::core
