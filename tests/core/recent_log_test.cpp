#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/progress_log.hpp"
#include "core/recent_log.hpp"

namespace tessaly::core {
namespace {

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(LogBuffer, CutsLongLinesAtACharacterBoundary) {
  struct Case {
    std::string line;
    std::string stored;
  };
  const std::string cjk = "\xe6\x97\xa5";  // three bytes
  const std::vector<Case> cases = {
      {std::string(8192, 'a'), std::string(8192, 'a')},
      {std::string(8193, 'a'), std::string(8192, 'a') + "...[truncated]"},
      {repeat(cjk, 3334), repeat(cjk, 2730) + "...[truncated]"},  // 10,002 bytes; 8,190 kept
      {"", ""},
  };
  for (const auto& c : cases) {
    LogBuffer buffer;
    buffer.push(c.line);
    ASSERT_EQ(buffer.entries().size(), 1u);
    EXPECT_EQ(buffer.entries()[0], c.stored) << c.line.size();
    EXPECT_EQ(buffer.total_bytes(), c.stored.size() + 1);
  }
}

TEST(LogBuffer, EvictsOldestLinesToStayWithinBudget) {
  LogBuffer buffer;
  for (int i = 0; i < 40; ++i) buffer.push(std::to_string(i % 10) + std::string(7999, 'x'));
  // 32 lines of 8,001 counted bytes fit in 262,144; the 33rd would not.
  auto entries = buffer.entries();
  ASSERT_EQ(entries.size(), 32u);
  EXPECT_EQ(buffer.total_bytes(), 32u * 8001u);
  EXPECT_EQ(entries.front()[0], '8');  // line 8 is the oldest left
  EXPECT_EQ(entries.back()[0], '9');
  buffer.push(std::string(8192 + 100, 'y'));  // a cut line evicts as many as it needs
  EXPECT_LE(buffer.total_bytes(), LogBuffer::kMaxTotalBytes);
  EXPECT_EQ(buffer.entries().back(), std::string(8192, 'y') + "...[truncated]");
}

TEST(LogBuffer, StoresMaskedLines) {
  LogBuffer buffer;
  buffer.push("[FAIL] Bearer sk-live-123456789 for /home/alice/.codex\n");
  EXPECT_EQ(buffer.entries().at(0), "[FAIL] Bearer [redacted] for $HOME/.codex\n");
}

class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    events.emplace_back(std::string(event), std::string(payload));
  }
  std::vector<std::pair<std::string, std::string>> events;
};

class ThrowingSink final : public EventSink {
 public:
  void emit(std::string_view, std::string_view) override { throw std::runtime_error("window gone"); }
};

TEST(ProgressLog, EmitsLineUnchangedAndStoresItMasked) {
  RecordingSink sink;
  emit_log(sink, "[1/6] key=abc \"quoted\"\n");
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].first, "installer-log");
  EXPECT_EQ(sink.events[0].second, R"("[1/6] key=abc \"quoted\"\n")");
  EXPECT_EQ(recent_log_entries().back(), "[1/6] key=[redacted] \"quoted\"\n");

  ThrowingSink broken;
  emit_log(broken, "still recorded\n");
  EXPECT_EQ(recent_log_entries().back(), "still recorded\n");
}

TEST(RecentLog, ConcurrentWritersKeepTheBudget) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) record_log(std::string(6000, static_cast<char>('a' + t)));
    });
  for (auto& th : threads) th.join();
  std::size_t total = 0;
  for (const auto& e : recent_log_entries()) total += e.size() + 1;
  EXPECT_LE(total, LogBuffer::kMaxTotalBytes);
  EXPECT_GT(total, LogBuffer::kMaxTotalBytes - 6001);
}

}  // namespace
}  // namespace tessaly::core
