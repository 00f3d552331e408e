/*
 * Keeps recent log lines in one mutex-guarded buffer shared by the whole process. A line is masked
 * and bounded first, then appended under the lock, where the oldest lines make room for it.
 */
#include "core/recent_log.hpp"

#include <mutex>

#include "core/redaction.hpp"
#include "core/text.hpp"

namespace tessaly::core {

std::string LogBuffer::prepare_entry(std::string_view line) { return bounded_line(redact_technical_detail(line)); }

void LogBuffer::append(std::string entry) {
  while (total_bytes_ + entry.size() + 1 > kMaxTotalBytes && !entries_.empty()) {
    std::size_t freed = entries_.front().size() + 1;
    // Clamps at zero because an unsigned subtraction below it would wrap to a huge total and evict
    // everything.
    total_bytes_ = freed > total_bytes_ ? 0 : total_bytes_ - freed;
    entries_.pop_front();
  }
  // An entry costs its size plus one, so 262143 bytes just fit and 262144 never can; by then the
  // loop has emptied the buffer.
  if (entry.size() >= kMaxTotalBytes) return;
  total_bytes_ += entry.size() + 1;
  entries_.push_back(std::move(entry));
}

namespace {
struct RecentLogs {
  std::mutex mutex;
  LogBuffer buffer;
};

RecentLogs& recent_logs() {
  static RecentLogs* logs = new RecentLogs();  // never destroyed: threads may log during exit
  return *logs;
}
}  // namespace

void record_log(std::string_view line) {
  std::string entry = LogBuffer::prepare_entry(line);  // the regular expressions run outside the lock
  RecentLogs& logs = recent_logs();
  std::lock_guard<std::mutex> lock(logs.mutex);
  logs.buffer.append(std::move(entry));
}

std::vector<std::string> recent_log_entries() {
  RecentLogs& logs = recent_logs();
  std::lock_guard<std::mutex> lock(logs.mutex);
  return logs.buffer.entries();
}

void read_recent_log(const std::function<void(const LogBuffer&)>& read) {
  RecentLogs& logs = recent_logs();
  std::lock_guard<std::mutex> lock(logs.mutex);
  // The mutex is not recursive, so a `read` that called record_log would lock it twice on the same
  // thread.
  read(logs.buffer);
}

}  // namespace tessaly::core
