/*
 * Checks RouterClient against a fake model service, from the request it sends to the exact error
 * texts it returns. The model list tests cover a GET of /models whose reply is checked for size,
 * parsed, trimmed, freed of duplicates and sorted. The probe tests cover a POST to /responses
 * answered as an event stream or as plain JSON. The fixtures register a reply first and then make
 * a client call, and the last tests check that a key echoed by the service is masked and that
 * transport failures get the right code.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/classification.hpp"
#include "core/json.hpp"
#include "fakes/fake_model_service.hpp"
#include "router/router_client.hpp"
#include "test_support.hpp"

namespace tessaly::router {
namespace {

using fakes::FakeModelService;
using fakes::FakeReply;
using testing::direct_settings;
using testing::ScopedEnv;

using Modalities = std::optional<std::vector<std::string>>;

// Joins ids with commas, so one string comparison checks both the members and their order.
std::string ids_of(const std::vector<ModelEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += (out.empty() ? "" : ",") + e.id;
  return out;
}

// The elements are raw JSON text and go in unchanged, so a case can pass a number, a plain string
// or an unusable id.
std::string data_of(const std::vector<std::string>& elements) {
  std::string out = R"({"object":"list","data":[)";
  for (std::size_t i = 0; i < elements.size(); ++i) out += (i ? "," : "") + elements[i];
  return out + "]}";
}

// numbered_models(3, 5) gives the ids m5, m6 and m7, all different, so no entry is lost as a
// duplicate.
std::vector<std::string> numbered_models(int count, int first = 0) {
  std::vector<std::string> out;
  for (int i = first; i < first + count; ++i) out.push_back(R"({"id":"m)" + std::to_string(i) + R"("})");
  return out;
}

// A JSON body of exactly `size` bytes listing one model.
std::string padded_models_body(std::size_t size) {
  std::string body = data_of({R"({"id":"big"})"});
  // size must be at least the length of the unpadded body, because the subtraction is unsigned and
  // would wrap.
  body.insert(body.size() - 1, std::string(size - body.size(), ' '));
  return body;
}

class ModelListTest : public ::testing::Test {
 protected:
  ScopedEnv env_;
  FakeModelService service_;

  // Replaces the reply for the path and then builds a new client, so a test can call this many
  // times on one service, with or without a key.
  core::Result<std::vector<ModelEntry>> fetch(FakeReply reply, std::optional<std::string> key = std::nullopt) {
    service_.on("GET", FakeModelService::kModelsPath, std::move(reply));
    RouterClient client(service_.base_url(), std::move(key), direct_settings());
    return client.fetch_model_entries();
  }
};

TEST_F(ModelListTest, RequestAddressAndHeaders) {
  for (const std::string suffix : {"", "/", "//"}) {
    RouterClient client(service_.base_url() + suffix, std::string("sk-abc"), direct_settings());
    EXPECT_EQ(client.base_url(), service_.base_url());
    ASSERT_TRUE(client.fetch_models().ok());
  }
  RouterClient anonymous(service_.base_url(), std::nullopt, direct_settings());
  ASSERT_TRUE(anonymous.fetch_models().ok());

  auto seen = service_.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, "GET");
    EXPECT_EQ(seen[i].path, "/v1/models");
    EXPECT_EQ(seen[i].header("accept"), "application/json");
    // The first three requests came from the clients with a key; the fourth is the anonymous one
    // and must carry no such header at all.
    EXPECT_EQ(seen[i].header("authorization"), i < 3 ? std::optional<std::string>("Bearer sk-abc") : std::nullopt);
  }
}

TEST_F(ModelListTest, Bodies) {
  // Valid JSON without a usable model and invalid JSON give different messages. This one is for
  // the former, including a missing data member and a top-level array.
  const std::string empty = "模型服务 /models 没有返回可用模型";
  struct Case {
    const char* name;
    std::string body;
    std::string ids_or_error;
    bool ok;
  };
  // Ids are trimmed, and elements without a usable string id are skipped. The order is by byte: G
  // comes before g, and a-b before ab because the hyphen is 0x2D and b is 0x62. Unlike in the
  // platform's records, a repeated key is allowed here and its last value counts. The deeply
  // nested body is balanced and under the size limit, so its refusal comes from the depth. An
  // empty ids_or_error with ok set stands for a list of exactly 2000 entries.
  const Case cases[] = {
      {"plain list", data_of({R"({"id":"b"})", R"({"id":"a"})"}), "a,b", true},
      {"no data member", R"({"object":"list"})", empty, false},
      {"data is an object", R"({"data":{"id":"a"}})", empty, false},
      {"top level array", R"([{"id":"a"}])", empty, false},
      {"not JSON", "<html>", "/models 未返回有效 JSON", false},
      {"trailing garbage", R"({"data":[]} x)", "/models 未返回有效 JSON", false},
      {"nested 150,000 deep",
       R"({"data":[{"id":"a","x":)" + std::string(150'000, '[') + std::string(150'000, ']') + "}]}",
       "/models 未返回有效 JSON", false},
      {"a repeated key, the last one counts", R"({"data":[{"id":"a","id":"b"}],"data":[{"id":"c"}]})", "c", true},
      {"unusable elements skipped",
       data_of(
           {R"({"id":"  "})", R"({"id":5})", R"({"id":null})", R"("plain")", R"({"name":"x"})", R"({"id":" ok "})"}),
       "ok", true},
      {"only unusable elements", data_of({R"({"id":""})", "7"}), empty, false},
      {"letter case differs", data_of({R"({"id":"gpt-a"})", R"({"id":"GPT-a"})"}), "GPT-a,gpt-a", true},
      {"byte order, prefix first", data_of({R"({"id":"ab"})", R"({"id":"a"})", R"({"id":"a-b"})"}), "a,a-b,ab", true},
      {"2,000 models", data_of(numbered_models(2000)), "", true},
      {"2,001 models", data_of(numbered_models(2001)), "模型服务 /models 返回超过 2000 个模型，已停止处理", false},
      {"2,001 elements, one unusable",
       [] {
         // One blank id among 2001 elements leaves 2000 usable models, which is still within the
         // limit: usable entries are counted, not elements.
         auto e = numbered_models(2000);
         e.insert(e.begin() + 7, R"({"id":""})");
         return data_of(e);
       }(),
       "", true},
      {"2,002nd element never looked at",
       [] {
         // The blank id is the 2001st element and extra the 2002nd. If extra were read, it would
         // be the 2001st usable model and turn the result into the error, so success shows that
         // reading stops before it.
         auto e = numbered_models(2000);
         e.push_back(R"({"id":""})");
         e.push_back(R"({"id":"extra"})");
         return data_of(e);
       }(),
       "", true},
      {"exactly 1 MiB", padded_models_body(1048576), "big", true},
      {"1 MiB and one byte", padded_models_body(1048577), "/models 响应超过安全大小限制", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = fetch(FakeReply::json(c.body));
    ASSERT_EQ(result.ok(), c.ok) << (result.ok() ? ids_of(*result) : result.error());
    if (!c.ok) {
      EXPECT_EQ(result.error(), c.ids_or_error);
    } else if (!c.ids_or_error.empty()) {
      EXPECT_EQ(ids_of(*result), c.ids_or_error);
    } else {
      EXPECT_EQ(result->size(), 2000u);
    }
  }
}

TEST_F(ModelListTest, DuplicatesKeepTheFirstListedEntry) {
  // The first id trims to B and so collides with the third element. The earlier modalities, text
  // and image, must win over audio, although sorting then puts A in front.
  auto result = fetch(FakeReply::json(data_of({
      R"({"id":" B ","architecture":{"input_modalities":["text","image"]}})",
      R"({"id":"A"})",
      R"({"id":"B","architecture":{"input_modalities":["audio"]}})",
  })));
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ(result->size(), 2u);
  EXPECT_EQ((*result)[0], (ModelEntry{"A", std::nullopt}));
  EXPECT_EQ((*result)[1], (ModelEntry{"B", std::vector<std::string>{"text", "image"}}));

  // The reply stays registered, so this client reads the same body and must reach the same ids in
  // the same order.
  RouterClient client(service_.base_url(), std::nullopt, direct_settings());
  auto ids = client.fetch_models();
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::vector<std::string>{"A", "B"}));
}

TEST(ModelEntryParsing, InputModalities) {
  struct Case {
    const char* element;
    Modalities expected;
  };
  // Modalities are trimmed and lower-cased, and blanks and non-strings are dropped, while
  // duplicates stay: image appears twice. If nothing is left the field is nullopt, the same as
  // when architecture says nothing, and not an empty list. Lower-casing is ASCII only, which is
  // why É keeps its case in Écrit.
  const Case cases[] = {
      {R"({"id":"m","architecture":{"input_modalities":[" Text ","IMAGE",3,"",null,"image"]}})",
       std::vector<std::string>{"text", "image", "image"}},
      {R"({"id":"m","architecture":{"input_modalities":[]}})", std::nullopt},
      {R"({"id":"m","architecture":{"input_modalities":["  ",""]}})", std::nullopt},
      {R"({"id":"m","architecture":{"input_modalities":"text"}})", std::nullopt},
      {R"({"id":"m","architecture":{}})", std::nullopt},
      {R"({"id":"m","architecture":["text"]})", std::nullopt},
      {R"({"id":"m","architecture":{"input_modalities":["ÉCRIT"]}})", std::vector<std::string>{"Écrit"}},
  };
  for (const auto& c : cases) {
    auto entry = parse_model_entry(core::Json::parse(c.element));
    // An odd or empty architecture must not cost the model its place in the list; the id alone
    // decides that.
    ASSERT_TRUE(entry.has_value()) << c.element;
    EXPECT_EQ(entry->input_modalities, c.expected) << c.element;
  }
}

TEST_F(ModelListTest, FailedRequests) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string expected;
  };
  // A 401 gets the advice to check the key plus the service's own error text. The HTML page of the
  // 502 is not quoted, and its status alone is reported.
  const Case cases[] = {
      {"refused key", FakeReply::json(R"({"error":"invalid key"})", 401),
       "GET /models 鉴权失败（HTTP 401），请检查 Access Key：invalid key"},
      {"server error page", FakeReply::text(502, "<html>bad gateway</html>", "text/html"), "GET /models 返回 HTTP 502"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = fetch(c.reply, std::string("sk-x"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.expected);
  }

  FakeReply cut = FakeReply::json(data_of({R"({"id":"a"})"}));
  cut.cut_off = true;
  auto result = fetch(cut);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("读取 /models 响应失败: ")) << result.error();
}

TEST_F(ModelListTest, RedirectIsFollowedWithoutTheKey) {
  // The second service listens on another port and is therefore another origin. The list is still
  // fetched from there, but the bearer header stays behind.
  FakeModelService elsewhere;
  elsewhere.on("GET", "/v1/models", FakeReply::json(data_of({R"({"id":"moved"})"})));
  auto result = fetch(FakeReply::redirect(elsewhere.base_url() + "/models"), std::string("sk-secret"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(ids_of(*result), "moved");
  auto seen = elsewhere.requests_to("/v1/models");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
  // The first request did carry the key, so its absence above comes from the redirect and not from
  // a client without one.
  EXPECT_EQ(service_.requests_to("/v1/models").at(0).header("authorization"), "Bearer sk-secret");
}

TEST(ModelListOllama, EmptyListAtLocalOllamaGivesTheHint) {
  ScopedEnv env;
  // The client addresses below name port 11434, so the fake has to bind exactly that port and
  // cannot take a free one.
  FakeModelService ollama(11434);
  // Port 0 means the bind failed, for instance because a real Ollama is running; the test cannot
  // be run then and is skipped.
  if (ollama.port() == 0) GTEST_SKIP() << "port 11434 is in use";
  ollama.on("GET", "/v1/models", FakeReply::json(R"({"data":[]})"));
  // Both spellings of the local host must give the hint. Elsewhere a reply without usable models
  // gives the general message expected in Bodies.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    RouterClient client("http://" + host + ":11434/v1", std::nullopt, direct_settings());
    auto result = client.fetch_models();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Ollama 已启动，但尚未返回模型。请先运行 ollama pull <模型名> 下载至少一个模型") << host;
  }
}

// ---- where a name leads -------------------------------------------------------------------------

TEST(HostAddresses, ResolvedOnceEachAndTriedWithoutSending) {
  EXPECT_EQ(resolve_host("127.0.0.1"), (std::vector<std::string>{"127.0.0.1"}));
  EXPECT_EQ(resolve_host("::1"), (std::vector<std::string>{"::1"}));
  // localhost may also resolve to ::1, depending on the machine, so only the presence of the IPv4
  // address is checked.
  const auto local = resolve_host("localhost");
  EXPECT_NE(std::find(local.begin(), local.end(), "127.0.0.1"), local.end());
  // The invalid top-level domain is reserved and does not resolve; the failure shows as an empty
  // list and not as an error.
  EXPECT_TRUE(resolve_host("no-such-host.invalid").empty());

  FakeModelService service;
  ASSERT_GT(service.port(), 0);
  // The answers line up with the addresses by position, so a refused or unusable address keeps its
  // place as false.
  const auto port = static_cast<std::uint16_t>(service.port());
  // Nothing listens on [::1] at the service's port, and a text that is no address is never tried.
  EXPECT_EQ(accepting_addresses({"::1", "127.0.0.1", "not-an-address"}, port, http::Millis{4000}),
            (std::vector<bool>{false, true, false}));
  // Trying an address may open a connection but must not send an HTTP request on it.
  EXPECT_TRUE(service.requests().empty());
}

// A client pinned to an address connects there whatever the name resolves to (here: nothing), and
// sends the name as the request's host.
TEST(ModelListPinned, GoesToTheGivenAddressUnderTheName) {
  ScopedEnv env;
  FakeModelService service;
  ASSERT_GT(service.port(), 0);
  RouterClientSettings settings = direct_settings();
  // Changes just the connection target; the URL and the Host header keep the name and its port.
  settings.http.connect_address = "127.0.0.1";
  const std::string name = "pinned.invalid:" + std::to_string(service.port());
  RouterClient client("http://" + name + "/v1", std::nullopt, settings);
  auto listed = client.fetch_models();
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(*listed, (std::vector<std::string>{"gpt-test"}));
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].header("host"), name);

  // The same name without the pin must fail, which proves that connect_address made the first
  // request work.
  RouterClient unpinned("http://" + name + "/v1", std::nullopt, direct_settings());
  EXPECT_FALSE(unpinned.fetch_models().ok());
}

// ---- the Responses test request ----------------------------------------------------------------

std::string completed_event(std::string_view model, bool with_type = true) {
  // With with_type false the JSON has no type, so the reader has to take the event's name from its
  // event: line.
  std::string data = with_type ? R"({"type":"response.completed","response":)" : R"({"response":)";
  return data + FakeModelService::completed_response(model) + "}";
}

class ProbeTest : public ::testing::Test {
 protected:
  ScopedEnv env_;
  FakeModelService service_;

  // The reply is served as given, and model is merely what the client asks for, so a case can make
  // the two differ.
  core::Result<ResponsesProbeResult> probe(FakeReply reply, std::string_view model = "gpt-test") {
    service_.on("POST", FakeModelService::kResponsesPath, std::move(reply));
    RouterClient client(service_.base_url(), std::string("sk-k"), direct_settings());
    return client.probe_responses(model);
  }
};

TEST_F(ProbeTest, SendsTheExactRequest) {
  RouterClient client(service_.base_url() + "/", std::string("sk-k"), direct_settings());
  // The quotation marks in the name must be escaped in the request body and come back unescaped in
  // the result.
  auto result = client.probe_responses("gpt-\"q\"");
  ASSERT_TRUE(result.ok()) << result.error();
  auto seen = service_.requests_to("/v1/responses");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"input":"Return OK.","max_output_tokens":16,"model":"gpt-\"q\"","stream":true})");
  EXPECT_EQ(seen[0].header("accept"), "text/event-stream, application/json");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-k");
  EXPECT_EQ(result->protocol, "sse");
  EXPECT_EQ(result->model, "gpt-\"q\"");
  EXPECT_EQ(result->request_id, "req_fake");
  EXPECT_TRUE(result->completed);
}

TEST_F(ProbeTest, EventStreams) {
  const std::string done = completed_event("gpt-test");
  const std::string created = R"({"type":"response.created","response":{"id":"r","status":"in_progress"}})";
  const std::string delta = R"({"type":"response.output_text.delta","delta":"OK"})";
  // This message means an orderly end without a completion; a broken connection gives a different
  // one, checked in DrippedAndBrokenStreams.
  const std::string cut = "/responses 流在完成事件前断开";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string error;  // empty: success
  };
  // Writes may split a line anywhere, so lines must be put together before they are read. An event
  // is complete at a blank line or at the end of the stream, even without a line feed. A type that
  // is missing or not a string gives way to the event: name. Two data lines form one JSON text.
  // [DONE] is ignored on an exact match alone; with a space after it, it is parsed as JSON and
  // fails.
  const Case cases[] = {
      {"whole stream in one write", {FakeModelService::completed_stream("gpt-test")}, ""},
      {"lines split across writes",
       {"event: response.cre", "ated\ndata: " + created.substr(0, 10), created.substr(10) + "\n", "\n",
        "data: " + done.substr(0, 5), done.substr(5) + "\n\n"},
       ""},
      {"CRLF line ends", {"event: response.created\r\ndata: " + created + "\r\n\r\ndata: " + done + "\r\n\r\n"}, ""},
      {"no final blank line", {"data: " + delta + "\n\ndata: " + done + "\n"}, ""},
      {"no final line feed", {"data: " + done}, ""},
      {"event named only by event:",
       {"event: response.completed\ndata: " + completed_event("gpt-test", false) + "\n\n"},
       ""},
      {"type that is a number falls back to the event name",
       {std::string("event: response.completed\ndata: ") + R"({"type":7,"response":)" +
        FakeModelService::completed_response("gpt-test") + "}\n\n"},
       ""},
      {"spaces after data: and two data lines",
       {"data:     {\"type\":\"response.completed\",\ndata: \"response\":" +
        FakeModelService::completed_response("gpt-test") + "}\n\n"},
       ""},
      {"comments, ids and other fields are ignored",
       {": keep-alive\nid: 1\nretry: 10\nfoo: bar\nx\ndata: " + done + "\n\n"},
       ""},
      {"only other events", {"data: " + created + "\n\ndata: " + delta + "\n\n"}, cut},
      {"[DONE] is ignored", {"data: [DONE]\n\n"}, cut},
      {"[DONE] with a space is not", {"data: [DONE] \n\n"}, "/responses 流事件不是有效 JSON"},
      {"empty type and event name are ignored", {"data: {\"type\":\"\",\"x\":1}\n\n"}, cut},
      {"completed event without response",
       {"event: response.completed\ndata: {}\n\n"},
       "/responses 完成事件缺少 response"},
      {"failed event", {"data: {\"type\":\"response.failed\"}\n\n"}, "/responses 返回失败或未完成事件"},
      {"error event by name", {"event: error\ndata: {\"message\":\"x\"}\n\n"}, "/responses 返回失败或未完成事件"},
      {"incomplete pending at the end",
       {"data: {\"type\":\"response.incomplete\"}"},
       "/responses 返回失败或未完成事件"},
      {"model differs in case",
       {"data: " + completed_event("GPT-test") + "\n\n"},
       "/responses 返回模型与选择不一致（选择 gpt-test，返回 GPT-test）"},
      {"model with a suffix",
       {"data: " + completed_event("gpt-test-2024") + "\n\n"},
       "/responses 返回模型与选择不一致（选择 gpt-test，返回 gpt-test-2024）"},
      // The service's name for the model is kept within a line's bound.
      {"model of 20 000 bytes",
       {"data: " + completed_event(std::string(20'000, 'g')) + "\n\n"},
       "/responses 返回模型与选择不一致（选择 gpt-test，返回 " + std::string(8192, 'g') + "...[truncated]）"},
      {"status in progress",
       {R"(data: {"type":"response.completed","response":{"object":"response","status":"in_progress","id":"r","model":"gpt-test","output":[]}})"
        "\n\n"},
       "/responses 未返回 completed 状态"},
      {"output missing",
       {R"(data: {"type":"response.completed","response":{"object":"response","status":"completed","id":"r","model":"gpt-test"}})"
        "\n\n"},
       "/responses 返回结构缺少 output 数组"},
      {"blank id",
       {R"(data: {"type":"response.completed","response":{"object":"response","status":"completed","id":"  ","model":"gpt-test","output":[]}})"
        "\n\n"},
       "/responses 返回结构缺少 response id"},
      {"not valid UTF-8",
       {"data: {\"type\":\"x\xff\"}\n\n"},
       "读取 /responses 流失败: stream did not contain valid UTF-8"},
      {"over 1 MiB, completing in the crossing line",
       {": " + std::string(1048576 - 10, 'p') + "\n", "data: " + done + "\n\n"},
       "/responses 流超过安全大小限制"},
      {"exactly 1 MiB without completion", {": " + std::string(1048576 - 3, 'p') + "\n"}, cut},
  };
  // The two size cases count the bytes of the comment line. 2 + 1048566 + 1 is 1048569, 7 short of
  // 1048576, so the completing data line crosses the limit and the size error wins over the
  // completion. 2 + 1048573 + 1 is exactly 1048576, which is still allowed, so that stream fails
  // merely for lack of a completion.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = probe(FakeReply::sse(c.pieces));
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result->protocol, "sse");
      EXPECT_EQ(result->model, "gpt-test");
    } else {
      ASSERT_FALSE(result.ok());
      // A wrong model is reported with both the chosen and the returned name. The match is exact,
      // so GPT-test and gpt-test-2024 both fail, and a returned name of 20,000 bytes is shortened
      // to 8192 plus a marker.
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST_F(ProbeTest, ContentTypeChoosesTheReader) {
  const std::string json_body = FakeModelService::completed_response("gpt-test");
  struct Case {
    std::string content_type;
    std::string body;
    std::string protocol_or_error;
  };
  // The content type, read without regard to letter case or parameters, picks the reader, and an
  // empty one means JSON. The body is not used to guess: an event stream labelled as JSON is a
  // JSON error. The JSON reader expects the response object itself at the top level, so the
  // wrapper of a completed event is refused.
  const Case cases[] = {
      {"Text/Event-Stream; charset=utf-8", "data: " + completed_event("gpt-test") + "\n\n", "sse"},
      {"application/json", json_body, "json"},
      {"", json_body, "json"},
      {"application/json", "data: " + completed_event("gpt-test") + "\n\n", "/responses 未返回有效 JSON"},
      {"application/json", completed_event("gpt-test"), "/responses 返回结构缺少 response object"},
      {"application/json", R"({"object":"response","status":"completed","id":"r","model":"gpt-test","output":{}})",
       "/responses 返回结构缺少 output 数组"},
      {"application/json", R"({"object":"response","status":"completed","id":"r","output":[]})",
       "/responses 返回结构缺少 model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type + " " + c.body.substr(0, 40));
    FakeReply reply = FakeReply::text(200, c.body, c.content_type);
    auto result = probe(reply);
    // The field holds either a protocol name or an error text, and these two names mark the
    // successful cases.
    if (c.protocol_or_error == "sse" || c.protocol_or_error == "json") {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result->protocol, c.protocol_or_error);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.protocol_or_error);
    }
  }
}

TEST_F(ProbeTest, RequestIdHeaders) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> expected;
  };
  // X-Request-ID is preferred over request-id even when it comes second, and its letter case does
  // not matter. A header that is present but empty gives an empty string, which differs from
  // nullopt for no header.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"request-id", "b"}}, "b"},
      {{{"request-id", "b"}, {"X-Request-ID", "a"}}, "a"},
      {{{"x-request-id", ""}}, ""},
  };
  for (const auto& c : cases) {
    FakeReply reply = FakeReply::sse({"data: " + completed_event("gpt-test") + "\n\n"});
    reply.headers = c.headers;
    auto result = probe(reply);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->request_id, c.expected);
  }
}

TEST_F(ProbeTest, DrippedAndBrokenStreams) {
  // The completing event arrives in four pieces with pauses between them, so its data line has to
  // be held until the line feed comes.
  FakeReply dripped =
      FakeReply::sse({"data: {\"type\":\"response.created\"}\n\n", "data: ", completed_event("gpt-test"), "\n", "\n"});
  dripped.piece_delay = http::Millis{20};
  auto ok = probe(dripped);
  EXPECT_TRUE(ok.ok()) << ok.error();

  FakeReply broken = FakeReply::sse({"data: {\"type\":\"response.created\"}\n\n"});
  broken.cut_off = true;
  auto cut = probe(broken);
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().starts_with("读取 /responses 流失败: ")) << cut.error();

  FakeReply endless = FakeReply::sse({"data: {\"type\":\"response.in_progress\"}\n\n"});
  endless.endless = true;
  endless.piece_delay = http::Millis{20};
  service_.on("POST", FakeModelService::kResponsesPath, endless);
  RouterClientSettings settings = direct_settings();
  // Events keep arriving every 20 ms, so a limit on idle time would not end this stream.
  // responses_timeout has to bound the whole exchange: after 300 ms the probe gives up although
  // events are still coming.
  settings.responses_timeout = http::Millis{300};
  RouterClient client(service_.base_url(), std::nullopt, settings);
  auto timed_out = client.probe_responses("gpt-test");
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(timed_out.error().starts_with("读取 /responses 流失败: ")) << timed_out.error();
  EXPECT_NE(timed_out.error().find("timed out"), std::string::npos) << timed_out.error();
}

TEST_F(ProbeTest, FailedStatus) {
  // The error object's message and code are both shown, the code in brackets after the message.
  auto result = probe(FakeReply::json(R"({"error":{"message":"model not found","code":"model_not_found"}})", 404));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "POST /responses 返回 HTTP 404：model not found（model_not_found）");
}

// ---- classification of transport failures, end to end ------------------------------------------

// A service that echoes the bearer it was sent, in every place an answer can carry text.
TEST(RouterClientEcho, TheSentBearerIsMaskedInEveryText) {
  ScopedEnv env;
  const std::string key = "plainkey4c7e19";  // no vendor prefix: no pattern knows it
  // The key appears twice here and once more as the code in error_body, so masking just its first
  // occurrence would leave some behind.
  const std::string echo = "Incorrect API key provided: " + key + " (" + key + ")";
  const std::string error_body = R"({"error":{"message":")" + echo + R"(","code":")" + key + R"("}})";
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    FakeReply reply;
    bool echoed = true;  // the failure text quotes the answer
  };
  // The rows put the key where the client may quote the service: an error body, a redirect target,
  // or the model name of a completed response, which the mismatch message repeats. The redirect
  // row is not required to show the marker, just to be free of the key.
  const std::vector<Case> cases = {
      {"models 401", "GET", FakeModelService::kModelsPath, FakeReply::json(error_body, 401)},
      {"models 500", "GET", FakeModelService::kModelsPath, FakeReply::json(R"({"error":")" + echo + R"("})", 500)},
      {"models redirect", "GET", FakeModelService::kModelsPath, FakeReply::redirect("ftp://x/?k=" + key), false},
      {"responses 400", "POST", FakeModelService::kResponsesPath, FakeReply::json(error_body, 400)},
      {"responses model", "POST", FakeModelService::kResponsesPath,
       FakeReply::json(FakeModelService::completed_response(key))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModelService service;
    service.on(c.method, c.path, c.reply);
    RouterClient client(service.base_url(), key, direct_settings());
    std::string text;
    if (std::string(c.method) == "GET") {
      auto r = client.fetch_model_entries();
      ASSERT_FALSE(r.ok());
      text = r.error();
    } else {
      auto r = client.probe_responses("gpt-test");
      ASSERT_FALSE(r.ok());
      text = r.error();
    }
    EXPECT_EQ(text.find(key), std::string::npos) << text;
    // The absence of the key could also mean that the answer was left out of the text, so the
    // marker shows that it was quoted and masked.
    if (c.echoed) {
      EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
    }
  }

  FakeModelService service;
  FakeReply stream = FakeReply::sse({FakeModelService::completed_stream("gpt-test")});
  // A successful probe returns text from the service as well. The request id keeps its own part,
  // and just the key inside it is replaced.
  stream.headers = {{"x-request-id", "req-" + key}};
  service.on("POST", FakeModelService::kResponsesPath, stream);
  RouterClient client(service.base_url(), key, direct_settings());
  auto probe = client.probe_responses("gpt-test");
  ASSERT_TRUE(probe.ok()) << probe.error();
  EXPECT_EQ(probe->request_id, "req-[redacted]");
}

TEST(RouterClientClassification, RefusedAndTimedOutRequests) {
  ScopedEnv env;
  RouterClient refused("http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/v1", std::nullopt,
                       direct_settings());
  auto r = refused.fetch_models();
  ASSERT_FALSE(r.ok());
  // The classifier is handed the message text, so rewording a transport error can change the code
  // that comes out.
  EXPECT_EQ(core::classify_legacy_error("validate_router", r.error()), "ROUTER_CONNECTION_REFUSED") << r.error();

  FakeModelService slow;
  FakeReply late = FakeReply::json(R"({"data":[{"id":"m"}]})");
  // The reply takes 2000 ms against a list limit of 300 ms, so the request times out after the
  // connection is made.
  late.delay = http::Millis{2000};
  slow.on("GET", FakeModelService::kModelsPath, late);
  RouterClientSettings settings = direct_settings();
  settings.models_timeout = http::Millis{300};
  RouterClient client(slow.base_url(), std::nullopt, settings);
  auto t = client.fetch_models();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(core::classify_legacy_error("validate_router", t.error()), "ROUTER_TIMEOUT") << t.error();

  testing::StalledListener stalled;
  // The third client reuses settings, so it has 300 ms limits for both the connection and the
  // list. A timeout there must get the same code as a slow reply.
  settings.http.timeouts.connect = http::Millis{300};
  RouterClient unreachable("http://127.0.0.1:" + std::to_string(stalled.port()) + "/v1", std::nullopt, settings);
  auto c = unreachable.fetch_models();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(core::classify_legacy_error("validate_router", c.error()), "ROUTER_TIMEOUT") << c.error();
}

}  // namespace
}  // namespace tessaly::router
