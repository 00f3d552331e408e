#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "router/service_errors.hpp"

namespace tessaly::router {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ServiceErrors, LocalOllamaGateway) {
  struct Case {
    const char* address;
    bool local;
  };
  const Case cases[] = {
      {"http://localhost:11434/v1", true},
      {"http://127.0.0.1:11434/v1", true},
      {"http://[::1]:11434/v1", true},
      {"http://LOCALHOST:11434", true},
      {"http://localhost/v1", false},
      {"https://localhost/v1", false},
      {"https://localhost:11434/v1", true},
      {"http://127.0.0.2:11434/v1", false},
      {"http://192.168.1.5:11434/v1", false},
      {"http://localhost:11435/v1", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_ollama_gateway(c.address), c.local) << c.address;
}

TEST(ServiceErrors, TransportFailureTexts) {
  const std::string local =
      "未检测到本机 Ollama 服务。请先安装并启动 Ollama；如果 Ollama 在虚拟机宿主机上，请填写宿主机可访问地址，不能使用 "
      "127.0.0.1";
  struct Case {
    const char* base;
    std::string expected;
  };
  const Case cases[] = {
      {"http://localhost:11434/v1", local},
      {"http://[::1]:11434/v1", local},
      {"http://127.0.0.1:11434/v1", local},
      {"http://192.168.1.5:11434/v1",
       "无法连接 Ollama：http://192.168.1.5:11434/v1。请确认 Ollama 已启动，并监听当前设备可访问的网络接口"},
      {"http://192.168.1.5:8080/v1", "无法连接模型服务：failed to connect: Connection refused"},
      {"https://localhost/v1", "无法连接模型服务：failed to connect: Connection refused"},
  };
  for (const auto& c : cases) {
    auto failure = RequestFailure::from_transport(core::err("failed to connect: Connection refused"));
    EXPECT_EQ(http_error("GET /models", c.base, failure), c.expected) << c.base;
  }
}

// A time-out by its kind: waiting for an answer on a connection is no failure to connect.
TEST(ServiceErrors, TimeOutTextsSayWhatTimedOut) {
  using core::ErrorKind;
  struct Case {
    const char* description;
    ErrorKind kind;
    std::string expected;
  };
  const Case cases[] = {
      {"operation timed out waiting for data from 127.0.0.1:9000", ErrorKind::answer_timeout,
       "模型服务已连接，但没有在时限内响应（超时）：operation timed out waiting for data from 127.0.0.1:9000"},
      {"timed out sending the request to 127.0.0.1:9000", ErrorKind::send_timeout,
       "模型服务已连接，但没有在时限内响应（超时）：timed out sending the request to 127.0.0.1:9000"},
      {"connection to 10.0.0.1:9000 timed out", ErrorKind::connect_timeout,
       "无法连接模型服务（连接超时）：connection to 10.0.0.1:9000 timed out"},
      // The words alone decide nothing.
      {"tls error with 10.0.0.1:9000: operation timed out", ErrorKind::other,
       "无法连接模型服务：tls error with 10.0.0.1:9000: operation timed out"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(http_error("POST /responses", "http://10.0.0.1:9000/v1",
                         RequestFailure::from_transport(core::err(c.description, c.kind))),
              c.expected)
        << c.description;
}

TEST(ServiceErrors, StatusTexts) {
  const std::string long_message(300, 'm');
  const std::string long_code(250, 'c');
  struct Case {
    const char* label;
    int status;
    std::optional<std::string> body;
    std::string expected;
  };
  const Case cases[] = {
      {"GET /models", 401, R"({"error":"bad key"})", "GET /models 鉴权失败（HTTP 401），请检查 Access Key：bad key"},
      {"GET /models", 403, std::nullopt, "GET /models 鉴权失败（HTTP 403），请检查 Access Key"},
      {"POST /responses", 404, R"({"error":{"message":"no such model","code":"model_not_found"}})",
       "POST /responses 返回 HTTP 404：no such model（model_not_found）"},
      {"POST /responses", 500, "<html><body>oops</body></html>", "POST /responses 返回 HTTP 500"},
      {"GET /models", 407, R"({"error":"proxy"})", "GET /models 返回 HTTP 407：proxy"},
      {"GET /models", 400, R"({"error":{"message":")" + long_message + R"(","code":")" + long_code + R"("}})",
       "GET /models 返回 HTTP 400：" + std::string(200, 'm') + "（" + long_code + "）"},
      {"GET /models", 400, R"({"error":{"code":"x"}})", "GET /models 返回 HTTP 400"},
      {"GET /models", 400, R"({"error":42})", "GET /models 返回 HTTP 400"},
      {"GET /models", 400, R"({"error":{"message":"m","code":7}})", "GET /models 返回 HTTP 400：m"},
      {"GET /models", 400, R"({"error":{"message":"m","code":""}})", "GET /models 返回 HTTP 400：m"},
      {"GET /models", 400, R"(["error"])", "GET /models 返回 HTTP 400"},
      // The cut counts characters, not bytes.
      {"GET /models", 429, R"({"error":")" + repeat("错", 201) + R"("})",
       "GET /models 返回 HTTP 429：" + repeat("错", 200)},
  };
  for (const auto& c : cases) {
    auto failure = RequestFailure::from_status(c.status, c.body);
    EXPECT_EQ(http_error(c.label, "http://h/v1", failure), c.expected) << c.status << " " << c.body.value_or("-");
  }
}

// A service that echoes the key it was sent: the key is masked in the whole message before the
// cut, and a start of the key that the cut leaves at the end is masked too.
TEST(ServiceErrors, EchoedKeyNeverSurvivesTheCut) {
  const std::string key = "sk-live-0123456789abcdefghijklmnopqrstuvwxyzABC";  // 47 characters
  const std::string head = "GET /models 鉴权失败（HTTP 401），请检查 Access Key：";
  struct Case {
    std::string message;
    std::string detail;
  };
  const Case cases[] = {
      // The key straddles the cut: 190 characters, then the key.
      {repeat("a", 190) + key, repeat("a", 190) + "[redacted]"},
      {repeat("a", 195) + key + " tail", repeat("a", 195) + "[reda"},
      {repeat("汉", 190) + key, repeat("汉", 190) + "[redacted]"},
      // The service itself cut the key: twelve or more characters of it are masked wherever they
      // stand, and a shorter start of it left at the cut is masked too.
      {repeat("a", 180) + key.substr(0, 30) + "~" + repeat("b", 20), repeat("a", 180) + "[redacted]~" + repeat("b", 9)},
      {repeat("a", 196) + key.substr(0, 10), repeat("a", 196) + "[redacted]"},
      // Fewer than four characters of it are too little to tell.
      {repeat("a", 197) + key.substr(0, 10), repeat("a", 197) + key.substr(0, 3)},
      // Without a cut nothing but the whole key is masked.
      {"short " + key.substr(0, 10), "short " + key.substr(0, 10)},
      {"bad key " + key + " and again " + key, "bad key [redacted] and again [redacted]"},
  };
  for (const auto& c : cases) {
    const std::string body = core::Json{{"error", {{"message", c.message}, {"code", "echo-" + key}}}}.dump();
    auto failure = RequestFailure::from_status(401, body);
    EXPECT_EQ(http_error("GET /models", "http://h/v1", failure, key), head + c.detail + "（echo-[redacted]）")
        << c.message;
    const std::string plain = core::Json{{"error", c.message}}.dump();
    EXPECT_EQ(http_error("GET /models", "http://h/v1", RequestFailure::from_status(401, plain), key), head + c.detail)
        << c.message;
  }
}

// The key echoed in an encoding: masked whole before the cut, and an encoded start of it that the
// cut leaves at the end is masked as well.
TEST(ServiceErrors, EncodedEchoesAreMaskedAcrossTheCut) {
  const std::string key = "abc+def/ghi=jkl012345mno==";
  const std::string head = "GET /models 鉴权失败（HTTP 401），请检查 Access Key：";
  const std::pair<std::string, std::string> cases[] = {
      {repeat("a", 190) + "abc%2Bdef%2Fghi%3Djkl012345mno%3D%3D", repeat("a", 190) + "[redacted]"},
      {repeat("a", 193) + "abc%2Bdef%2Fghi rest", repeat("a", 193) + "[redacted]"},
      {repeat("a", 20) + "abc+def/ghi=\njkl012345mno== again", repeat("a", 20) + "[redacted] again"},
  };
  for (const auto& [message, detail] : cases) {
    const std::string body = core::Json{{"error", {{"message", message}}}}.dump();
    EXPECT_EQ(http_error("GET /models", "http://h/v1", RequestFailure::from_status(401, body), key), head + detail)
        << message;
  }
}

// What a service says is kept within 8 192 bytes (cut at a character boundary, with a marker) before
// it is masked: a code of 9.5 MB, a message of 6 MB. A key that the cut goes through is masked by the
// rule for a key's start left at the end.
TEST(ServiceErrors, LongServiceWordsAreBoundedBeforeMasking) {
  const std::string key = "sk-live-0123456789abcdefghijklmnopqrstuvwxyzABC";
  const std::string head = "GET /models 返回 HTTP 400：";
  const std::string huge_code(9'500'000, 'c'), huge_message(6'000'000, 'm');
  struct Case {
    const char* name;
    std::string message;
    std::string code;
    std::string detail;
  };
  const Case cases[] = {
      {"9.5 MB code", "bad request", huge_code, "bad request（" + std::string(8192, 'c') + "...[truncated]）"},
      {"6 MB message", huge_message, "", std::string(200, 'm')},
      // Seven bytes of the key before the cut: too few for the run rule, enough for the start rule.
      {"key across the cut", "m", repeat("a", 8185) + key + " tail",
       "m（" + repeat("a", 8185) + "[redacted]...[truncated]）"},
      {"key before the cut", "m", repeat("a", 100) + key + repeat("b", 9000),
       "m（" + repeat("a", 100) + "[redacted]" + repeat("b", 8192 - 100 - key.size()) + "...[truncated]）"},
      // The cut keeps whole characters.
      {"character at the cut", "m", repeat("a", 8191) + repeat("汉", 10),
       "m（" + repeat("a", 8191) + "...[truncated]）"},
      {"code at the bound", "m", repeat("c", 8192), "m（" + repeat("c", 8192) + "）"},
  };
  for (const auto& c : cases) {
    core::Json error = {{"message", c.message}};
    if (!c.code.empty()) error["code"] = c.code;
    const std::string body = core::Json{{"error", error}}.dump();
    EXPECT_EQ(http_error("GET /models", "http://h/v1", RequestFailure::from_status(400, body), key), head + c.detail)
        << c.name;
  }
}

}  // namespace
}  // namespace tessaly::router
