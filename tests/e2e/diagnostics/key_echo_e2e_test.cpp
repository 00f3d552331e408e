// Whole-program test: a loopback model service that answers the final check of a setup with a 401
// whose message echoes the key in an encoding of its own (made by Python's and coreutils' encoders).
// Neither the setup's events and answer, nor any file under HOME, nor the bundle exported afterwards
// in a new process may carry any part of the key; the export itself must go through.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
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
     [](const std::string& key, const fs::path&) { return key.substr(0, key.size() / 2) + "\n" + key.substr(key.size() / 2); }},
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
  void serve_echo(const std::string& message) {
    models_seen_ = 0;
    service_.on("GET", FakeModelService::kModelsPath, [this, message](const fakes::RecordedRequest&) {
      if (models_seen_++ == 0) return FakeReply::json(FakeModelService::models_body({kModel, "gpt-other"}));
      return FakeReply::json(json{{"error", {{"message", message}, {"type", "invalid_request_error"}}}}.dump(), 401);
    });
  }

  ChildResult driver(const fs::path& home, const std::string& command, const json& arguments) {
    ChildResult run = run_child({kDriver, command, arguments.dump()}, home_environment(home), home, std::chrono::seconds(180));
    EXPECT_FALSE(run.timed_out) << command;
    return run;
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

      ChildResult setup = driver(home, "start_setup",
                                 json{{"options", {{"gateway", service_.base_url()}, {"model", kModel}, {"key", key}}}});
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
      ChildResult unzip = run_child({"/usr/bin/unzip", "-q", "-o", bundle["value"]["savedPath"].get<std::string>(), "-d",
                                     unpacked.string()},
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
        if (name.starts_with(unpacked.string()))
          EXPECT_EQ(text.find("user:"), std::string::npos) << name << ":\n" << text;
      }
    }
  }
}

}  // namespace
}  // namespace tessaly::e2e
