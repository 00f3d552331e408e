/*
 * Pins the exact text of the JSON lines for events and final replies, first as strings from the
 * formatting functions and then as bytes that the sink writes to a file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app/json_lines.hpp"

namespace tessaly::app {
namespace {

TEST(JsonLines, EventAndFinalLinesAreOneCompactJsonObjectEach) {
  // A payload that parses as JSON is embedded compactly with its keys in their given order, so `b`
  // stays before `a`. One that does not parse, such as `not json`, becomes a JSON string.
  const std::tuple<const char*, const char*, const char*> events[] = {
      {"installer-stage", R"({"status":"running","current":1})",
       R"({"event":"installer-stage","payload":{"status":"running","current":1}})"},
      {"installer-log", "\"[OK] done\"", R"({"event":"installer-log","payload":"[OK] done"})"},
      {"installer-finished", "{\n  \"b\": 1,\n  \"a\": 2\n}",
       R"({"event":"installer-finished","payload":{"b":1,"a":2}})"},
      {"installer-log", "not json", R"({"event":"installer-log","payload":"not json"})"},
  };
  for (const auto& [event, payload, expected] : events) EXPECT_EQ(event_line(event, payload), expected);

  // Values and rejections carry JSON that is embedded as it is. A shell error is plain text and is
  // always quoted, even if it looks like an object.
  const std::pair<Reply, const char*> finals[] = {
      {{Reply::Kind::Value, R"({"z":1,"a":[]})"}, R"({"ok":true,"value":{"z":1,"a":[]}})"},
      {{Reply::Kind::Value, "null"}, R"({"ok":true,"value":null})"},
      {{Reply::Kind::Rejection, R"({"schemaVersion":1,"code":"OPERATION_BUSY"})"},
       R"({"ok":false,"error":{"schemaVersion":1,"code":"OPERATION_BUSY"}})"},
      {{Reply::Kind::Rejection, R"("writer failed")"}, R"({"ok":false,"error":"writer failed"})"},
      {{Reply::Kind::ShellError, "unknown command `x`"}, R"({"ok":false,"error":"unknown command `x`"})"},
      {{Reply::Kind::ShellError, "{\"looks\":\"like json\"}"}, R"({"ok":false,"error":"{\"looks\":\"like json\"}"})"},
  };
  for (const auto& [reply, expected] : finals) EXPECT_EQ(final_line(reply), expected);
}

TEST(JsonLines, SinkWritesWholeLines) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  JsonLinesSink sink(file);
  sink.emit("installer-log", "\"a\"");
  sink.write_line(R"({"ok":true,"value":null})");
  // Besides going back to the start, this is the positioning call that C requires between writing
  // and reading on the same stream.
  std::rewind(file);
  char buf[256] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, file);
  std::fclose(file);
  EXPECT_EQ(std::string(buf, n), "{\"event\":\"installer-log\",\"payload\":\"a\"}\n{\"ok\":true,\"value\":null}\n");
}

}  // namespace
}  // namespace tessaly::app
