// Whole-program tests: a loopback model service that answers the final check of a setup with an
// error whose message echoes the key: in an encoding of its own (made by Python's and coreutils'
// encoders), 10 MB long with the driver under a memory limit, or typed in full-width characters.
// Neither the setup's events and answer, nor any file under HOME, nor the bundle exported afterwards
// in a new process may carry any part of the key; the export itself must go through. A service whose
// answers are megabytes long (an error code, a message, an HTML page) leaves bounded texts that
// answer in time.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/utf8_lossy.hpp"
#include "e2e/support/child_process.hpp"
#include "fakes/fake_model_service.hpp"
#include "fakes/test_files.hpp"

namespace tessaly::e2e {
namespace {

namespace fs = std::filesystem;
using fakes::FakeModelService;
using fakes::FakeReply;
using fakes::read_file;
using fakes::write_file;
using nlohmann::json;

constexpr const char* kDriver = TESSALY_E2E_DRIVER;
constexpr const char* kModel = "gpt-echo";
constexpr const char* kMessageHead = "Incorrect API key provided: ";

// The output of a Debian tool run on `argv`, which must succeed.
std::string tool_output(const std::vector<std::string>& argv, const fs::path& cwd) {
  ChildResult run = run_child(argv, home_environment(cwd), cwd, std::chrono::seconds(60));
  EXPECT_EQ(run.exit_code, 0) << argv[0] << ": " << run.err;
  return run.out;
}

struct Echo {
  const char* name;
  // The echoed form of the key, made by an outside encoder where there is one.
  std::function<std::string(const std::string& key, const fs::path& scratch)> make;
};

const Echo kEchoes[] = {
    {"percent-encoded",
     [](const std::string& key, const fs::path& scratch) {
       return tool_output({"/usr/bin/python3", "-c",
                           "import sys, urllib.parse; sys.stdout.write(urllib.parse.quote(sys.argv[1], safe=''))", key},
                          scratch);
     }},
    {"percent-encoded in lower-case hex, slashes left plain",
     [](const std::string& key, const fs::path& scratch) {
       return tool_output({"/usr/bin/python3", "-c",
                           "import re, sys, urllib.parse\n"
                           "t = urllib.parse.quote(sys.argv[1])\n"
                           "sys.stdout.write(re.sub('%[0-9A-F]{2}', lambda m: m.group(0).lower(), t))",
                           key},
                          scratch);
     }},
    {"split over two lines",
     [](const std::string& key, const fs::path&) {
       return key.substr(0, key.size() / 2) + "\n" + key.substr(key.size() / 2);
     }},
    {"Base64",
     [](const std::string& key, const fs::path& scratch) {
       write_file(scratch / "key.txt", key);
       return tool_output({"/usr/bin/base64", "-w0", (scratch / "key.txt").string()}, scratch);
     }},
    {"as the password of an address",
     [](const std::string& key, const fs::path&) { return "http://user:" + key + "@127.0.0.1/v1"; }},
};

const char* const kKeys[] = {
    "abc+def/ghi=jkl012345mno==",
    "sk-proj-Qm3x_T9vLr2Wn8Kd-5HfJ1gAe6UoQ0iErZpYc4Bs7NtXw",
};

// Each 8 characters of the key in a row, and each 12 of its echoed form: any of them is a leak.
std::vector<std::string> traces_of(const std::string& key, const std::string& echo) {
  std::vector<std::string> traces;
  for (std::size_t at = 0; at + 8 <= key.size(); ++at) traces.push_back(key.substr(at, 8));
  if (echo.find(key) == std::string::npos)
    for (std::size_t at = 0; at + 12 <= echo.size(); ++at)
      if (echo.substr(at, 12).find('\n') == std::string::npos) traces.push_back(echo.substr(at, 12));
  return traces;
}

class KeyEchoEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/home/tessaly-echo-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) GTEST_SKIP() << "cannot make a home folder under /home (needs root)";
    root_ = tmpl;
    ASSERT_GT(service_.port(), 0);
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  // The first model list (the service check) answers; every later one (the final check, the status
  // the export collects) is refused with `message`.
  void serve_echo(const std::string& message, int status = 401) {
    models_seen_ = 0;
    auto refusal = std::make_shared<const std::string>(
        json{{"error", {{"message", message}, {"type", "invalid_request_error"}}}}.dump());
    service_.on("GET", FakeModelService::kModelsPath, [this, refusal, status](const fakes::RecordedRequest&) {
      if (models_seen_++ == 0) return FakeReply::json(FakeModelService::models_body({kModel, "gpt-other"}));
      return FakeReply::json(*refusal, status);
    });
  }

  // The driver, with its address space limited to `limit_mib` when that is not 0.
  ChildResult driver(const fs::path& home, const std::string& command, const json& arguments, int limit_mib = 0) {
    std::vector<std::string> argv = {kDriver, command, arguments.dump()};
    if (limit_mib > 0)
      argv.insert(argv.begin(),
                  {"/bin/sh", "-c", "ulimit -v " + std::to_string(limit_mib * 1024) + " && exec \"$0\" \"$@\""});
    ChildResult run = run_child(argv, home_environment(home), home, std::chrono::seconds(180));
    EXPECT_FALSE(run.timed_out) << command;
    return run;
  }

  // The official app in `home`, for the setup's second stage.
  static void make_official_app(const fs::path& home) {
    ChildResult app = run_child({"/bin/sh", std::string(TESSALY_SOURCE_DIR) + "/scripts/make-official-app.sh"},
                                home_environment(home), home, std::chrono::seconds(120));
    ASSERT_EQ(app.exit_code, 0) << app.err;
  }

  // The setup's and the export's outputs, every file under `home` but the key file, and the
  // exported bundle unpacked into `home`/unpacked.
  std::vector<std::pair<std::string, std::string>> setup_and_export(const fs::path& home, const std::string& key,
                                                                    int limit_mib = 0) {
    std::vector<std::pair<std::string, std::string>> texts;
    ChildResult setup =
        driver(home, "start_setup",
               json{{"options", {{"gateway", service_.base_url()}, {"model", kModel}, {"key", key}}}}, limit_mib);
    const json answer = answer_of(setup);
    EXPECT_TRUE(answer.value("ok", false))
        << setup.exit_code << " " << setup.out.substr(0, 4000) << setup.err.substr(0, 4000);
    EXPECT_EQ(answer.value("value", json::object()).value("success", true), false) << answer.dump().substr(0, 4000);
    EXPECT_GE(models_seen_.load(), 2) << "the final check never asked the service";
    // The echo reached the texts, masked: the service's own words are there.
    EXPECT_NE(setup.out.find(kMessageHead), std::string::npos) << setup.out.substr(0, 4000);

    ChildResult exported =
        driver(home, "export_diagnostics", json{{"request", {{"supportId", "TY-E2E-KEY-ECHO"}}}}, limit_mib);
    const json bundle = answer_of(exported);
    EXPECT_TRUE(bundle.value("ok", false)) << exported.out.substr(0, 4000) << exported.err.substr(0, 4000);
    if (bundle.value("ok", false)) {
      ChildResult unzip = run_child({"/usr/bin/unzip", "-q", "-o", bundle["value"]["savedPath"].get<std::string>(),
                                     "-d", (home / "unpacked").string()},
                                    home_environment(home), home, std::chrono::seconds(60));
      EXPECT_EQ(unzip.exit_code, 0) << unzip.err;
      EXPECT_NE(read_file(home / "unpacked" / "status.json").find(kMessageHead), std::string::npos)
          << read_file(home / "unpacked" / "status.json");
    }
    texts = {{"start_setup output", setup.out + setup.err}, {"export_diagnostics output", exported.out + exported.err}};
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
      if (!entry.is_regular_file()) continue;
      // The key file itself is where the key belongs, while a setup keeps it.
      if (entry.path().filename() == "router-key.secret") continue;
      texts.emplace_back(entry.path().string(), read_file(entry.path()));
    }
    return texts;
  }

  static json answer_of(const ChildResult& run) {
    json last = json::object();
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      auto parsed = json::parse(line, nullptr, false);
      if (!parsed.is_discarded() && !parsed.contains("event")) last = parsed;
    }
    return last;
  }

  fs::path root_;
  FakeModelService service_;
  std::atomic<int> models_seen_{0};
};

TEST_F(KeyEchoEndToEnd, NoFormOfTheKeyReachesEventsAnswersFilesOrTheBundle) {
  int index = 0;
  for (const std::string key : kKeys) {
    for (const Echo& echo : kEchoes) {
      const fs::path home = root_ / ("case-" + std::to_string(index++));
      fs::create_directories(home);
      SCOPED_TRACE(std::string(echo.name) + " / " + key);
      ChildResult app = run_child({"/bin/sh", std::string(TESSALY_SOURCE_DIR) + "/scripts/make-official-app.sh"},
                                  home_environment(home), home, std::chrono::seconds(120));
      ASSERT_EQ(app.exit_code, 0) << app.err;
      const std::string echoed = echo.make(key, root_);
      ASSERT_FALSE(echoed.empty());
      fs::remove(root_ / "key.txt");
      serve_echo(kMessageHead + echoed + ". Keys that were rotated stop working at once.");

      ChildResult setup = driver(
          home, "start_setup", json{{"options", {{"gateway", service_.base_url()}, {"model", kModel}, {"key", key}}}});
      const json answer = answer_of(setup);
      ASSERT_TRUE(answer.value("ok", false)) << setup.out << setup.err;
      EXPECT_EQ(answer["value"]["success"], false) << answer.dump();
      ASSERT_GE(models_seen_.load(), 2) << "the final check never asked the service";
      // The echo reached the texts, masked: the service's own words are there.
      EXPECT_NE(setup.out.find("Incorrect API key provided"), std::string::npos) << setup.out;

      ChildResult exported = driver(home, "export_diagnostics", json{{"request", {{"supportId", "TY-E2E-KEY-ECHO"}}}});
      const json bundle = answer_of(exported);
      ASSERT_TRUE(bundle.value("ok", false)) << exported.out << exported.err;
      const fs::path unpacked = home / "unpacked";
      ChildResult unzip = run_child(
          {"/usr/bin/unzip", "-q", "-o", bundle["value"]["savedPath"].get<std::string>(), "-d", unpacked.string()},
          home_environment(home), home, std::chrono::seconds(60));
      ASSERT_EQ(unzip.exit_code, 0) << unzip.err;
      EXPECT_NE(read_file(unpacked / "status.json").find("Incorrect API key provided"), std::string::npos)
          << read_file(unpacked / "status.json");

      std::vector<std::pair<std::string, std::string>> texts = {
          {"start_setup output", setup.out + setup.err}, {"export_diagnostics output", exported.out + exported.err}};
      for (const auto& entry : fs::recursive_directory_iterator(home)) {
        if (!entry.is_regular_file()) continue;
        // The key file itself is where the key belongs, while a setup keeps it.
        if (entry.path().filename() == "router-key.secret") continue;
        texts.emplace_back(entry.path().string(), read_file(entry.path()));
      }
      for (const auto& [name, text] : texts) {
        for (const std::string& trace : traces_of(key, echoed))
          EXPECT_EQ(text.find(trace), std::string::npos) << name << " holds " << trace << ":\n" << text;
        // No user information survives in the bundle.
        if (name.starts_with(unpacked.string())) {
          EXPECT_EQ(text.find("user:"), std::string::npos) << name << ":\n" << text;
        }
      }
    }
  }
}

// A final check refused with 400 and a 10 MB message (under the 10 MiB cap) that repeats the key:
// the driver runs under an address-space limit far below what masking it once took (about 700 MB).
TEST_F(KeyEchoEndToEnd, TenMegabyteEchoIsMaskedUnderAMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kLimitMib = 0;  // the sanitizers reserve terabytes of address space
#else
  constexpr int kLimitMib = 256;  // the setup with this echo needs about 110 MiB of it
#endif
  const std::string key = kKeys[1];
  std::string message = kMessageHead;
  while (message.size() + key.size() + 1 <= 10'000'000) message += key + " ";
  message.resize(10'000'000, '.');
  serve_echo(message, 400);
  const fs::path home = root_ / "ten-megabytes";
  fs::create_directories(home);
  make_official_app(home);

  const auto texts = setup_and_export(home, key, kLimitMib);
  EXPECT_NE(texts.front().second.find("GET /models 返回 HTTP 400：Incorrect API key provided: [redacted] [redacted]"),
            std::string::npos)
      << texts.front().second.substr(0, 4000);
  for (const auto& [name, text] : texts)
    for (const std::string& trace : traces_of(key, key))
      ASSERT_EQ(text.find(trace), std::string::npos) << name << " holds " << trace << ":\n" << text.substr(0, 4000);
}

// A key typed in full-width characters, echoed whole and with its end hidden by the service behind
// full-width asterisks, whose first bytes are those of the key's next character.
TEST_F(KeyEchoEndToEnd, FullWidthKeyLeavesValidTextWithoutAnyOfIt) {
  const std::string key = "ｓｋ－ｐｒｏｊ－Ｑｍ３ｘ＿Ｔ９ｖＬｒ２Ｗｎ８Ｋｄ５Ｈｆ";
  std::vector<std::string> chars;
  for (std::size_t at = 0; at < key.size(); at += 3) chars.push_back(key.substr(at, 3));
  std::string hidden;
  for (std::size_t k = 0; k < 12; ++k) hidden += chars[k];
  serve_echo(std::string(kMessageHead) + key + "；密钥 " + hidden + "＊＊＊＊ 已停用。", 401);
  const fs::path home = root_ / "full-width";
  fs::create_directories(home);
  make_official_app(home);

  // Every four characters of the key in a row, as UTF-8 and as JSON escapes.
  std::vector<std::string> traces;
  for (std::size_t first = 0; first + 4 <= chars.size(); ++first) {
    std::string raw, upper, lower;
    for (std::size_t k = first; k < first + 4; ++k) {
      raw += chars[k];
      const auto c = static_cast<unsigned char>(chars[k][1]) & 0x3F, d = static_cast<unsigned char>(chars[k][2]) & 0x3F;
      const unsigned code = 0xF000 | (c << 6) | d;
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04X", code);
      upper += hex;
      std::snprintf(hex, sizeof hex, "\\u%04x", code);
      lower += hex;
    }
    traces.insert(traces.end(), {raw, upper, lower});
  }
  const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD, where a dump met a stray byte
  for (const auto& [name, text] : setup_and_export(home, key)) {
    // The archive's entries are read unpacked.
    if (!name.ends_with(".zip")) {
      EXPECT_EQ(core::utf8_lossy(text), text) << name << " is not valid UTF-8";
    }
    EXPECT_EQ(text.find(replacement), std::string::npos) << name << " holds U+FFFD:\n" << text.substr(0, 4000);
    for (const std::string& trace : traces)
      EXPECT_EQ(text.find(trace), std::string::npos) << name << " holds " << trace << ":\n" << text.substr(0, 4000);
  }
}

// A service whose every model list is refused with long words of its own: a 401 whose code repeats
// "token=" (80 000 times, and up to 9.5 MB), a 9.5 MB code with the key across the cut of what is
// kept of it, a 6 MB JSON message and a 6 MB HTML page. Model discovery and a setup each answer
// within the driver's deadline; what a service said is kept to its first 8 192 bytes, the answer
// stays under 64 KiB and the setup's progress lines under 256 KiB, and no part of the key is left.
TEST_F(KeyEchoEndToEnd, LongServiceAnswersStayBoundedAndAnswerInTime) {
  const std::string key = kKeys[1];
  const auto repeated = [](const std::string& unit, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + unit.size());
    while (out.size() < bytes) out += unit;
    return out;
  };
  const auto error_body = [](const std::string& message, const std::string& code) {
    json error = {{"message", message}, {"type", "invalid_request_error"}};
    if (!code.empty()) error["code"] = code;
    return json{{"error", error}}.dump();
  };
  struct Case {
    const char* name;
    FakeReply reply;
    std::string in_answer;  // a piece of the failure text
  };
  const std::string tokens = repeated("token=", 6 * 80'000);
  std::string across = std::string(8185, 'a') + key + " rest";
  across += std::string(9'500'000 - across.size(), 'z');
  const Case cases[] = {
      // The marker step masks the value to its end, the cut's marker with it.
      {"a code of token= 80 000 times", FakeReply::json(error_body("bad key", tokens), 401),
       "请检查 Access Key：bad key（token=[redacted]"},
      {"a 9.5 MB code of token=", FakeReply::json(error_body("bad key", repeated("token=", 9'500'000)), 401),
       "请检查 Access Key：bad key（token=[redacted]"},
      {"a 9.5 MB code with the key across the cut", FakeReply::json(error_body("bad key", across), 400),
       "返回 HTTP 400：bad key（" + std::string(8185, 'a') + "[redacted]...[truncated]）"},
      {"a 6 MB JSON message", FakeReply::json(error_body(repeated("lorem ipsum ", 6'000'000), ""), 400),
       "返回 HTTP 400：" + repeated("lorem ipsum ", 200).substr(0, 200)},
      {"a 6 MB HTML page",
       FakeReply::text(500, "<html><body>" + repeated("<p>token=abc; " + key + "</p>", 6'000'000) + "</body></html>",
                       "text/html"),
       "GET /models 返回 HTTP 500"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.on("GET", FakeModelService::kModelsPath, c.reply);
    const fs::path home = root_ / ("long-" + std::to_string(index++));
    fs::create_directories(home);
    make_official_app(home);

    const ChildResult discovered =
        driver(home, "discover_models", json{{"request", {{"gateway", service_.base_url()}, {"key", key}}}});
    const ChildResult setup = driver(
        home, "start_setup", json{{"options", {{"gateway", service_.base_url()}, {"model", kModel}, {"key", key}}}});
    for (const ChildResult* run : {&discovered, &setup}) {
      ASSERT_FALSE(run->timed_out);
      std::size_t answer_bytes = 0, event_bytes = 0;
      std::istringstream lines(run->out);
      for (std::string line; std::getline(lines, line);) {
        const json parsed = json::parse(line, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << line.substr(0, 2000);
        (parsed.contains("event") ? event_bytes : answer_bytes) += line.size() + 1;
      }
      const json answer = answer_of(*run);
      EXPECT_LT(answer.dump().size(), 64u * 1024) << answer.dump().substr(0, 4000);
      EXPECT_LT(event_bytes, 256u * 1024) << run->out.substr(0, 4000);
      EXPECT_LT(answer_bytes, 256u * 1024) << run->out.substr(0, 4000);
      EXPECT_NE(run->out.find(c.in_answer), std::string::npos) << run->out.substr(0, 4000);
      for (const std::string& trace : traces_of(key, key))
        ASSERT_EQ(run->out.find(trace), std::string::npos) << "holds " << trace << ":\n" << run->out.substr(0, 4000);
    }
    EXPECT_FALSE(json(answer_of(discovered)).value("ok", true)) << discovered.out.substr(0, 4000);
    EXPECT_EQ(answer_of(setup).value("value", json::object()).value("success", true), false)
        << setup.out.substr(0, 4000);
  }
}

}  // namespace
}  // namespace tessaly::e2e
