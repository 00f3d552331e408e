/*
 * Tests the devtools client against a fake page that exchanges WebSocket frames with it. The
 * exchange helper opens the page, sends one command with id 3, lets a per-test script answer, and
 * returns the reply with what the page saw. The scripts then vary the frames around that reply:
 * unrelated messages, pings, fragments, refusals, silence and size limits. Error prefixes tell
 * apart failures to connect, to read, to parse and a refusal by the page.
 */
#include "appearance/cdp_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "fakes/fake_devtools_page.hpp"

namespace tessaly::appearance {
namespace {

using fakes::FakeDevtoolsPage;
using fakes::WsFrame;
using fakes::WsPeer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Mirrors the nesting of a Runtime.evaluate reply, so a value is found at /result/result/value.
core::Json reply(int id, const core::Json& value) { return {{"id", id}, {"result", {{"result", {{"value", value}}}}}}; }

// Sends one command to a fake page that runs `script`; the reply (or failure) and the request head.
struct Exchange {
  core::Result<core::Json> answer = core::err("not sent");
  std::string head;
  std::string command;
};

Exchange exchange(std::function<void(WsPeer&)> script, std::chrono::milliseconds timeout = kCdpStreamTimeout) {
  Exchange out;
  // out is declared before the page, so it is still alive while the page is being destroyed. The
  // command is read before the script runs, so a script starts with its answer.
  FakeDevtoolsPage page([&out, script](WsPeer& peer) {
    auto command = peer.read_text();
    if (!command) return;
    out.command = *command;
    script(peer);
  });
  auto connection = open_cdp_page(page.url(), timeout);
  if (!connection) {
    out.answer = std::move(connection).take_error();
    return out;
  }
  out.answer = send_cdp_command(*connection, 3, "Runtime.evaluate", {{"expression", "1+1"}, {"returnByValue", true}});
  connection->close();
  out.head = page.request_head();
  return out;
}

TEST(CdpClient, SendsOneCompactCommandWithoutOriginAndReadsTheMatchingReply) {
  auto out = exchange([](WsPeer& peer) { peer.send_text(reply(3, 2).dump()); });
  ASSERT_TRUE(out.answer.ok()) << out.answer.error();
  EXPECT_EQ(out.answer->at("/result/result/value"_json_pointer), 2);
  EXPECT_EQ(out.command, R"({"id":3,"method":"Runtime.evaluate","params":{"expression":"1+1","returnByValue":true}})");
  EXPECT_THAT(out.head, StartsWith("GET /devtools/page/FAKE1 HTTP/1.1\r\n"));
  std::string lower = out.head;
  // Header names are case-insensitive, so the head is lowered first; tolower needs the unsigned
  // char cast because a negative value is undefined.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_THAT(lower, ::testing::Not(HasSubstr("\r\norigin:")));
  EXPECT_THAT(lower, ::testing::Not(HasSubstr("\r\nuser-agent:")));
}

TEST(CdpClient, PassesOverEventsOtherIdsBinaryAndAnswersPingsBeforeAFragmentedReply) {
  std::string pong;
  bool pong_masked = false;
  auto out = exchange([&](WsPeer& peer) {
    peer.send_text(R"({"method":"Runtime.consoleAPICalled","params":{}})");
    peer.send_text(reply(2, "other").dump());
    peer.send_text(R"({"id":-3})");
    peer.send_text(R"([3])");
    peer.send_frame({true, 2, reply(3, "binary").dump()});
    peer.send_frame({true, 9, "are-you-there"});
    // Opcode 10 is a pong, which must echo the ping's payload; WebSocket clients must mask what
    // they send.
    auto answer = peer.read_frame(&pong_masked);
    if (answer && answer->opcode == 10) pong = answer->payload;
    std::string text = reply(3, "joined").dump();
    // The text is split at 10 and 15: the first frame has opcode 1 without the final flag, the
    // rest opcode 0, and only the last is final.
    peer.send_frame({false, 1, text.substr(0, 10)});
    peer.send_frame({true, 9, "mid"});  // control frames may come between fragments
    peer.send_frame({false, 0, text.substr(10, 5)});
    peer.send_frame({true, 0, text.substr(15)});
  });
  ASSERT_TRUE(out.answer.ok()) << out.answer.error();
  EXPECT_EQ(out.answer->at("/result/result/value"_json_pointer), "joined");
  EXPECT_EQ(pong, "are-you-there");
  EXPECT_TRUE(pong_masked);
}

TEST(CdpClient, ReadsAReplyWithASixtyFourBitLength) {
  // 200000 bytes exceed 65535, the most a 16-bit frame length can express, so the 64-bit form is
  // needed.
  std::string big(200'000, 'x');
  auto out = exchange([&](WsPeer& peer) { peer.send_text(reply(3, big).dump()); });
  ASSERT_TRUE(out.answer.ok()) << out.answer.error();
  EXPECT_EQ(out.answer->at("/result/result/value"_json_pointer), big);
}

TEST(CdpClient, Failures) {
  struct Case {
    const char* name;
    std::function<void(WsPeer&)> script;
    const char* prefix;
    const char* detail;
  };
  // An error key counts as a refusal even when its value is null. The close frame carries 03 E8,
  // which is status 1000. The silent page waits for a frame that does not come, so the client's
  // own 500 ms time-out ends that case.
  const std::vector<Case> cases = {
      {"error reply", [](WsPeer& p) { p.send_text(R"({"id":3,"error":{"code":-32000,"message":"no"}})"); },
       "Codex 拒绝主题命令: ", R"({"code":-32000,"message":"no"})"},
      {"null error", [](WsPeer& p) { p.send_text(R"({"id":3,"error":null,"result":{}})"); },
       "Codex 拒绝主题命令: ", "null"},
      {"not json", [](WsPeer& p) { p.send_text("{oops"); }, "解析主题命令结果失败: ", ""},
      {"duplicate keys", [](WsPeer& p) { p.send_text(R"({"id":3,"id":3})"); }, "解析主题命令结果失败: ", ""},
      {"page closes",
       [](WsPeer& p) {
         p.send_frame({true, 8, std::string("\x03\xe8", 2)});
       },
       "读取主题命令结果失败: ", ""},
      {"connection dropped", [](WsPeer&) {}, "读取主题命令结果失败: ", ""},
      {"silent page", [](WsPeer& p) { p.read_frame(); }, "读取主题命令结果失败: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = exchange(c.script, std::chrono::milliseconds(500));
    ASSERT_FALSE(out.answer.ok());
    EXPECT_THAT(out.answer.error(), StartsWith(c.prefix));
    EXPECT_THAT(out.answer.error(), HasSubstr(c.detail));
  }
}

TEST(CdpClient, AChatteringPageCannotHoldTheExchangePastItsDeadline) {
  const auto started = std::chrono::steady_clock::now();
  auto out = exchange(
      [](WsPeer& peer) {
        // Unrelated events, each well inside the time-out, for far longer than it.
        for (int i = 0; i < 300 && peer.connected(); ++i) {
          peer.send_text(R"({"method":"Runtime.consoleAPICalled","params":{"type":"log"}})");
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      },
      std::chrono::milliseconds(500));
  ASSERT_FALSE(out.answer.ok());
  EXPECT_THAT(out.answer.error(), StartsWith("读取主题命令结果失败: "));
  // The page would talk for 300 x 100 ms = 30 s, so finishing inside 20 s shows that the client
  // gave up on its own, although no pause between events reaches the 500 ms limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST(CdpClient, OversizedAndDeeplyNestedMessagesAreRefused) {
  // The brackets balance, so depth is the only thing wrong with this message: 65 against a limit
  // of 64.
  std::string deep = std::string(65, '[') + std::string(65, ']');
  struct Case {
    const char* name;
    std::string message;
    const char* failure;
  };
  const std::vector<Case> cases = {
      {"over 1 MiB", std::string(kCdpMessageMaxBytes + 1, '['), "读取主题命令结果失败: "},
      {"65 levels", deep, "解析主题命令结果失败: JSON nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = exchange([&](WsPeer& peer) { peer.send_text(c.message); }, std::chrono::milliseconds(2000));
    ASSERT_FALSE(out.answer.ok());
    EXPECT_THAT(out.answer.error(), StartsWith(c.failure));
  }
  // A reply of just under the limit is read.
  std::string value(kCdpMessageMaxBytes - 100, 'x');
  // The reply adds 41 bytes around the value, so the whole message stays 59 bytes under the limit.
  auto out = exchange([&](WsPeer& peer) { peer.send_text(reply(3, value).dump()); });
  ASSERT_TRUE(out.answer.ok()) << out.answer.error();
}

TEST(CdpClient, ConnectingToAClosedPortFails) {
  int port;
  {
    // The page gives up its port at the end of this block, which leaves a number that was valid a
    // moment ago but has no listener.
    FakeDevtoolsPage page([](WsPeer&) {});
    port = page.port();
  }
  auto connection = open_cdp_page("ws://127.0.0.1:" + std::to_string(port) + "/devtools/page/X");
  ASSERT_FALSE(connection.ok());
  EXPECT_THAT(connection.error(), StartsWith("连接 Codex 页面失败: "));
}

}  // namespace
}  // namespace tessaly::appearance
