// Whole-program tests of the diagnostics bundle and the deep diagnosis: `tessaly-driver` sets Codex
// up against a loopback fake service in a temporary HOME under /home (so the home redaction
// applies), then exports and diagnoses with proxy and CA variables set. The archive is checked by
// real peers: unzip, zipinfo, Python's zipfile, base64 and sha256sum.

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/redaction.hpp"
#include "e2e/support/child_process.hpp"
#include "e2e/support/driver_run.hpp"
#include "fakes/fake_model_service.hpp"
#include "fakes/fake_proxy.hpp"
#include "fakes/test_files.hpp"

namespace tessaly::e2e {
namespace {

namespace fs = std::filesystem;
using fakes::FakeModelService;
using fakes::FakeReply;
using fakes::read_file;
using fakes::write_file;
using nlohmann::json;

// The driver's path comes in as a macro, and the fixture starts that program as a child process.
// The string constants below double as markers: they are put into requests or environment
// variables, and the tests then search the exported bundle's bytes for them.
constexpr const char* kDriver = TESSALY_E2E_DRIVER;
constexpr const char* kKey = "sk-e2e-diag-secret-123";
constexpr const char* kModel = "gpt-e2e";
constexpr const char* kTenant = "/tenant-path-e2e";  // the gateway's path, which no entry may carry
constexpr const char* kCaMarker = "/nonexistent/ca-marker-e2e.pem";
constexpr const char* kLowerProxyMarker = "http://lower-proxy-marker.invalid:1";
constexpr const char* kNoProxyMarker = "no-proxy-marker.invalid";

// A snapshot keyed by full path with the file's bytes as value. Folders get the placeholder
// "<dir>", so a comparison of two snapshots also notices an empty folder that appeared or went
// away. Timestamps and permissions are not compared.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    files[entry.path().string()] = entry.is_regular_file() ? read_file(entry.path()) : "<dir>";
  return files;
}

// Each test gets a fresh home, fake service and relay proxy. Separate driver runs share nothing in
// memory, so what one command leaves for the next travels through files under home_ or through the
// service.
class DiagnosticsEndToEnd : public ::testing::Test {
 protected:
  // Where the temporary home is made (mkdtemp template).
  virtual std::string home_template() const { return "/home/tessaly-e2e-XXXXXX"; }

  void SetUp() override {
    // mkdtemp writes the final name over the X characters in place, so it needs a writable copy of
    // the template. home_ is assigned only after it succeeds.
    std::string tmpl = home_template();
    if (::mkdtemp(tmpl.data()) == nullptr) GTEST_SKIP() << "cannot make a home folder at " << tmpl << " (needs root)";
    home_ = tmpl;
    ASSERT_GT(service_.port(), 0);
    ASSERT_GT(proxy_.port(), 0);
    // The replies sit under the tenant path plus "/v1", while gateway() ends at the tenant path.
    // The requests are answered only if the driver appends "/v1" to the gateway it was given.
    const std::string base = std::string(kTenant) + "/v1";
    service_.on("GET", base + "/models", FakeReply::json(FakeModelService::models_body({kModel, "gpt-other"})));
    service_.on("POST", base + "/responses", FakeReply::sse({FakeModelService::completed_stream(kModel)}));
    ChildResult app = run_child({"/bin/sh", std::string(TESSALY_SOURCE_DIR) + "/scripts/make-official-app.sh"},
                                environment(false), home_, std::chrono::seconds(120));
    ASSERT_EQ(app.exit_code, 0) << app.err;
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp. home_ is still empty then, and nothing must be
    // removed.
    if (!home_.empty()) fs::remove_all(home_);
  }

  fs::path runtime() const { return home_ / "Library" / "Application Support" / "Tessaly" / "runtime"; }
  fs::path downloads() const { return home_ / "Downloads"; }
  std::string gateway() const { return service_.origin() + kTenant; }

  // With `variables`, the proxy (a relay that works) and the CA variables are set too.
  std::map<std::string, std::string> environment(bool variables = true) const {
    // getenv returns null when PATH is unset, and a std::string must not be built from null, hence
    // the fallback list.
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> env{{"PATH", path ? path : "/usr/bin:/bin"},
                                           {"HOME", home_.string()},
                                           {"XDG_DATA_HOME", (home_ / ".local" / "share").string()},
                                           {"XDG_CONFIG_HOME", (home_ / ".config").string()},
                                           {"LANG", "C.UTF-8"},
                                           {"TESSALY_PLATFORM_API_BASE", service_.origin()}};
    if (variables) {
      // The two spellings carry different values on purpose: the upper-case one is the proxy that
      // works, the lower-case one names a host under .invalid, which never resolves. A value that
      // leaks can thus be traced to its variable.
      env["HTTPS_PROXY"] = proxy_.address();
      env["https_proxy"] = kLowerProxyMarker;
      env["NO_PROXY"] = kNoProxyMarker;
      env["SSL_CERT_FILE"] = kCaMarker;
    }
    return env;
  }

  DriverRun driver(const std::string& command, const std::string& arguments = "{}") {
    // One command per process. A timeout is recorded as a failure without ending the test, and the
    // parsed run is still returned so that the caller's own assertions can print it.
    ChildResult child = run_child({kDriver, command, arguments}, environment(), home_, std::chrono::seconds(120));
    EXPECT_FALSE(child.timed_out) << command;
    return driver_run_of(child);
  }

  // Commands on one driver surface (`tessaly-driver --session`), so that the recent log of the
  // earlier ones reaches a later export; the answer line of each command, in order.
  std::vector<json> session(const std::vector<std::pair<std::string, json>>& commands) {
    std::string input;
    // The session input is one command a line: the name, a space, then the arguments. dump()
    // without an indent stays on one line and escapes newlines inside strings, so an argument
    // cannot split a command.
    for (const auto& [name, arguments] : commands) input += name + " " + arguments.dump() + "\n";
    write_file(home_ / "session.in", input);
    // After -c, the shell takes the next argument as $0 and the one after as $1. The paths are
    // therefore never pasted into the script text, and a home with a space in it works. exec
    // replaces the shell, so the exit code and the time limit are the driver's own.
    ChildResult child =
        run_child({"/bin/sh", "-c", "exec \"$0\" --session < \"$1\"", kDriver, (home_ / "session.in").string()},
                  environment(), home_, std::chrono::seconds(180));
    EXPECT_FALSE(child.timed_out);
    std::vector<json> answers;
    std::istringstream lines(child.out);
    for (std::string line; std::getline(lines, line);) {
      // With exceptions turned off, a line that is not JSON comes back as discarded. Lines without
      // a "command" member are passed over too, which leaves the answers in output order.
      auto parsed = json::parse(line, nullptr, false);
      if (!parsed.is_discarded() && parsed.contains("command")) answers.push_back(parsed);
    }
    // This check does not stop the test, so a caller must assert the size itself before it indexes
    // the answers.
    EXPECT_EQ(answers.size(), commands.size()) << child.out << child.err;
    return answers;
  }

  json setup_options(const std::string& key) const {
    return json{{"options", {{"gateway", gateway()}, {"model", kModel}, {"key", key}}}};
  }

  // A Debian tool, by its path.
  ChildResult peer(std::vector<std::string> argv, const fs::path& cwd) {
    // Callers pass the bare tool name as the first element, which must exist. argv is taken by
    // value, so the prefix changes only this copy.
    argv[0] = "/usr/bin/" + argv[0];
    return run_child(argv, environment(false), cwd, std::chrono::seconds(60));
  }

  void set_up_codex(const std::string& key) {
    // A failed ASSERT returns from this helper only. Callers wrap it in ASSERT_NO_FATAL_FAILURE,
    // or the test would go on without a configured Codex.
    DriverRun run =
        driver("start_setup", json{{"options", {{"gateway", gateway()}, {"model", kModel}, {"key", key}}}}.dump());
    ASSERT_TRUE(run.ok()) << run.last.dump();
    // Two levels of result: ok() says that the command answered, "success" says that the setup
    // itself went through. A setup can answer properly and still report failure.
    ASSERT_EQ(run.value()["success"], true) << run.value().dump(2);
  }

  void write_last_transaction(const std::string& failure) {
    // Replaces the record of the last transaction. Its failure text comes out as
    // lastTransaction.failure in status.json, which lets a test send any text it likes through the
    // export's redaction and gate.
    json record = {{"schemaVersion", 2},
                   {"transactionId", "tx-e2e-1"},
                   {"operation", "configure"},
                   {"status", "rolled_back"},
                   {"manifestPath", (runtime() / "snapshots/x/manifest.json").string()},
                   {"completedAt", "2024-05-01T10:00:05Z"},
                   {"failure", failure}};
    write_file(runtime() / "transaction.last.json", record.dump(2) + "\n");
  }

  // Unpacks the archive with unzip; the entries by name.
  std::map<std::string, std::string> unpack(const fs::path& archive, const fs::path& into) {
    // -o overwrites without asking, since a prompt would hang a child that has nobody to answer
    // it. The returned map is ordered by name, not by position in the archive.
    ChildResult run = peer({"unzip", "-q", "-o", archive.string(), "-d", into.string()}, home_);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    std::map<std::string, std::string> entries;
    for (const char* name : {"manifest.json", "status.json", "recent.log", "checksums.txt"})
      entries[name] = read_file(into / name);
    return entries;
  }

  fs::path home_;
  FakeModelService service_;
  fakes::FakeProxy proxy_;
};

TEST_F(DiagnosticsEndToEnd, ExportedBundlePassesTheArchiveToolsAndCarriesNoSecret) {
  ASSERT_NO_FATAL_FAILURE(set_up_codex(kKey));
  // The status is taken after the setup and before the export, so that the fields of status.json
  // can be compared with it further down. Nothing between the two commands changes the
  // configuration.
  DriverRun status_run = driver("get_system_status");
  ASSERT_TRUE(status_run.ok()) << status_run.last.dump();
  const json status = status_run.value();

  // The support id is given in lower case with a space at each end. The export trims it and puts
  // it in upper case, so " ty-e2e-support-01 " becomes TY-E2E-SUPPORT-01 in the answer and in the
  // file name.
  DriverRun run = driver("export_diagnostics", json{{"request",
                                                     {{"supportId", " ty-e2e-support-01 "},
                                                      {"errorCode", "ROUTER_AUTH_FAILED"},
                                                      {"errorStage", "validate_router"},
                                                      {"suggestedAction", "edit_key"}}}}
                                                   .dump());
  ASSERT_TRUE(run.ok()) << run.last.dump();
  const json bundle = run.value();
  EXPECT_EQ(bundle["supportId"], "TY-E2E-SUPPORT-01");
  EXPECT_EQ(bundle["fileName"], "diagnostics-TY-E2E-SUPPORT-01.zip");
  const fs::path archive = bundle["savedPath"].get<std::string>();
  EXPECT_EQ(archive, downloads() / "diagnostics-TY-E2E-SUPPORT-01.zip");

  // unzip -t and zipinfo -T: four entries, owner read/write, Deflate, 1980-01-01 00:00:00.
  ChildResult tested = peer({"unzip", "-t", archive.string()}, home_);
  EXPECT_EQ(tested.exit_code, 0) << tested.out;
  EXPECT_NE(tested.out.find("No errors detected"), std::string::npos) << tested.out;
  ChildResult listing = peer({"zipinfo", "-T", archive.string()}, home_);
  ASSERT_EQ(listing.exit_code, 0) << listing.err;
  std::vector<std::string> rows;
  // zipinfo also prints header and total lines. Only rows of regular files begin with "-", the
  // first character of the permission column, so that character picks out the entries.
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("-")) rows.push_back(line);
  // This has to be fatal: the loop below indexes names[] by row, and a fifth row would read past
  // its end.
  ASSERT_EQ(rows.size(), 4u) << listing.out;
  const char* names[] = {"manifest.json", "status.json", "recent.log", "checksums.txt"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_TRUE(rows[i].starts_with("-rw-------")) << rows[i];
    EXPECT_NE(rows[i].find(" defN 19800101.000000 "), std::string::npos) << rows[i];
    EXPECT_TRUE(rows[i].ends_with(names[i])) << rows[i];
  }

  // Python's zipfile agrees.
  ChildResult python = peer({"python3", "-c",
                             "import json,sys,zipfile\n"
                             "z=zipfile.ZipFile(sys.argv[1])\n"
                             "print(json.dumps([[i.filename,i.compress_type,i.external_attr>>16,list(i.date_time),"
                             "i.create_system] for i in z.infolist()]))\n",
                             archive.string()},
                            home_);
  ASSERT_EQ(python.exit_code, 0) << python.err;
  json info = json::parse(python.out);
  ASSERT_EQ(info.size(), 4u);
  for (std::size_t i = 0; i < info.size(); ++i) {
    EXPECT_EQ(info[i][0], names[i]);
    EXPECT_EQ(info[i][1], 8);        // Deflate
    // The literal is octal, while JSON holds the same number in decimal: 0100600 is 32768 for the
    // file type plus 384 for the mode, 33152 in all. The script shifted the attributes right by 16
    // because the Unix mode is kept in the upper half.
    EXPECT_EQ(info[i][2], 0100600);  // regular file, 0600
    EXPECT_EQ(info[i][3], json::parse("[1980,1,1,0,0,0]"));
    EXPECT_EQ(info[i][4], 3);  // made on Unix
  }

  // The Base64 decodes to the file; the extracted entries pass sha256sum -c.
  write_file(home_ / "bundle.b64", bundle["contentBase64"].get<std::string>());
  ChildResult decoded = peer({"base64", "-d", (home_ / "bundle.b64").string()}, home_);
  EXPECT_EQ(decoded.out, read_file(archive));
  EXPECT_EQ(decoded.out.size(), bundle["byteLength"].get<std::size_t>());
  const fs::path out = home_ / "extracted";
  auto entries = unpack(archive, out);
  // The names in checksums.txt are relative, so the tool must run inside the extracted folder. The
  // expected output covers three entries, as the list does not include itself.
  ChildResult sums = peer({"sha256sum", "-c", "checksums.txt"}, out);
  EXPECT_EQ(sums.out, "manifest.json: OK\nstatus.json: OK\nrecent.log: OK\n") << sums.err;
  ChildResult whole = peer({"sha256sum", archive.string()}, home_);
  EXPECT_TRUE(whole.out.starts_with(bundle["sha256"].get<std::string>())) << whole.out;

  // status.json is the status record, cut down.
  json s = json::parse(entries["status.json"]);
  EXPECT_EQ(s["supportId"], "TY-E2E-SUPPORT-01");
  EXPECT_EQ(s["assistant"]["platform"], status["platform"]);
  EXPECT_EQ(s["assistant"]["architecture"], status["architecture"]);
  for (const char* key : {"state", "installed", "trusted", "source", "version"})
    EXPECT_EQ(s["officialApp"][key], status["app"][key]) << key;
  // The status command returns the raw detail and the bundle its redacted form. The expected value
  // is made by passing the raw text through the same redaction function.
  EXPECT_EQ(s["officialApp"]["detail"], core::redact_technical_detail(status["app"]["detail"].get<std::string>()));
  for (const char* key : {"state", "effectiveSource", "backupAvailable", "lastTransactionId"})
    EXPECT_EQ(s["config"][key], status["config"][key]) << key;
  for (const char* key : {"state", "reachable", "lastVerifiedAt"})
    EXPECT_EQ(s["router"][key], status["router"][key]) << key;
  EXPECT_EQ(s["router"]["result"], core::redact_technical_detail(status["router"]["detail"].get<std::string>()));
  // The endpoint is compared as a whole object, so an extra member, such as one holding the
  // gateway's path, would fail the test.
  EXPECT_EQ(s["router"]["endpoint"], json({{"protocol", "http"}, {"host", "127.0.0.1"}, {"port", service_.port()}}));
  EXPECT_EQ(s["router"]["state"], "responses_verified");  // the model list went through the proxy
  EXPECT_FALSE(proxy_.request_lines().empty());
  // Names are reported, never values. https_proxy was set as well but gets no entry of its own
  // beside HTTPS_PROXY.
  EXPECT_EQ(s["environment"]["proxyVariablesPresent"], json::parse(R"(["HTTPS_PROXY","NO_PROXY"])"));
  EXPECT_EQ(s["environment"]["caVariablesPresent"], json::parse(R"(["SSL_CERT_FILE"])"));
  EXPECT_EQ(s["environment"]["permissions"]["configParentExists"], true);
  EXPECT_EQ(s["lastTransaction"]["transactionId"], status["config"]["lastTransactionId"]);
  EXPECT_EQ(s["lastTransaction"]["status"], "committed");
  EXPECT_EQ(s["lastError"],
            json::parse(R"({"code":"ROUTER_AUTH_FAILED","stage":"validate_router","suggestedAction":"edit_key"})"));
  // The setup ran in an earlier process and its recent log ended with it, so this export has only
  // the placeholder line to write.
  EXPECT_EQ(entries["recent.log"], "No recent installer logs captured.\n");

  // The last component of the home path, searched for on its own as well: a redaction that masked
  // only the parent folder would still leave this name behind.
  const std::string user = home_.filename().string();
  for (const auto& [name, bytes] : entries) {
    for (const std::string& secret :
         {std::string(kKey), home_.string(), user, std::string(kTenant), proxy_.address(), std::string(kCaMarker),
          std::string(kLowerProxyMarker), std::string(kNoProxyMarker), std::string("config.json"),
          std::string("config.toml")})
      EXPECT_EQ(bytes.find(secret), std::string::npos) << name << " holds " << secret;
  }
}

TEST_F(DiagnosticsEndToEnd, GateBlocksCredentialsAndLetsRedactedSecretsThrough) {
  ASSERT_NO_FATAL_FAILURE(set_up_codex(kKey));

  // A quoted token is no value the redaction takes; the gate still sees it.
  write_last_transaction("proxy refused Bearer 'live-quoted-token'");
  DriverRun blocked = driver("export_diagnostics", R"({"request":{"supportId":"TY-E2E-BLOCKED"}})");
  ASSERT_FALSE(blocked.ok()) << blocked.last.dump();
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_EQ(blocked.error()["code"], "DIAGNOSTIC_SECRET_DETECTED");
  EXPECT_EQ(blocked.error()["technical"]["detail"],
            "DIAGNOSTIC_SECRET_DETECTED: 诊断包检测到疑似密钥或用户路径，已阻止导出 (status.json)");
  // Either no Downloads folder or an empty one passes. exists() must come first, because
  // is_empty() throws for a path that is not there.
  EXPECT_FALSE(fs::exists(downloads()) && !fs::is_empty(downloads())) << "a file or .tmp was left";

  // Four things to mask in one text: a bearer token, a token= value, the home path, and the key
  // set directly between Chinese characters with no space around it. The words around them must
  // survive, as the exact string expected below shows.
  const std::string failure = std::string("Bearer live-bearer-1 token=live-token-2 at ") + home_.string() +
                              "/.codex/config.toml: 密钥" + kKey + "无效";
  write_last_transaction(failure);
  DriverRun passed = driver("export_diagnostics", R"({"request":{"supportId":"TY-E2E-PASSED"}})");
  ASSERT_TRUE(passed.ok()) << passed.last.dump();
  auto entries = unpack(passed.value()["savedPath"].get<std::string>(), home_ / "passed");
  json s = json::parse(entries["status.json"]);
  EXPECT_EQ(s["lastTransaction"]["failure"],
            "Bearer [redacted] token=[redacted] at $HOME/.codex/config.toml: 密钥[redacted]无效");
  for (const auto& [name, bytes] : entries)
    for (const std::string& secret :
         {std::string(kKey), std::string("live-bearer-1"), std::string("live-token-2"), home_.string()})
      EXPECT_EQ(bytes.find(secret), std::string::npos) << name << " holds " << secret;
  // Exactly one file: the blocked export left nothing behind and the passed one saved its archive.
  // The unpacked entries do not count, as they go to a folder outside Downloads.
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads()), fs::directory_iterator()), 1);

  // A Downloads folder that cannot be made.
  write_file(home_ / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/occupied/Downloads\"\n");
  write_file(home_ / "occupied", "a file where a folder should be");
  DriverRun failed = driver("export_diagnostics", R"({"request":{}})");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error()["code"], "DIAGNOSTIC_EXPORT_FAILED");
  EXPECT_EQ(failed.error()["title"], "诊断包无法保存");
}

// A service that echoes the key after 190 characters of its own text, so that the key straddles the
// 200-character cut of its message: no part of the key reaches the status or any bundle entry.
// A recorded failure of 10 MB: a bearer token followed by a million words that read like labels.
// The export masks it whole (within the driver's time limit) and the bundle holds no token.
TEST_F(DiagnosticsEndToEnd, ALongChainOfWordsBeforeATokenIsMaskedInTheBundle) {
  ASSERT_NO_FATAL_FAILURE(set_up_codex(kKey));
  // Each repeated unit is 10 bytes, so a million of them make 10 MB. The first token is masked by
  // itself, and the whole chain with the last token collapses into a single second "Bearer
  // [redacted]".
  std::string failure = "proxy refused Bearer live-bearer-1 ";
  for (int i = 0; i < 1'000'000; ++i) failure += "Bearer x: ";
  failure += "live-bearer-2";
  write_last_transaction(failure);
  DriverRun run = driver("export_diagnostics", R"({"request":{"supportId":"TY-E2E-CHAIN"}})");
  ASSERT_TRUE(run.ok()) << run.last.dump().substr(0, 2000);
  auto entries = unpack(run.value()["savedPath"].get<std::string>(), home_ / "chain");
  json s = json::parse(entries["status.json"]);
  EXPECT_EQ(s["lastTransaction"]["failure"], "proxy refused Bearer [redacted] Bearer [redacted]");
  for (const auto& [name, bytes] : entries)
    for (const char* secret : {"live-bearer-1", "live-bearer-2"})
      EXPECT_EQ(bytes.find(secret), std::string::npos) << name << " holds " << secret;
}

TEST_F(DiagnosticsEndToEnd, KeyEchoedAcrossTheMessageCutNeverReachesTheBundle) {
  const std::string key = "Zq7vLm2XcR9tYp4WnB6sKd8HfJ3gAe5UoQ1iEr0TyMu-Wxz";  // 47 characters, no vendor form
  // The arithmetic of the cut depends on this length, and so does the number of five-character
  // windows checked at the end: 43 for 47 characters.
  ASSERT_EQ(key.size(), 47u);
  ASSERT_NO_FATAL_FAILURE(set_up_codex(key));
  std::string message =
      "Incorrect API key provided. You can find your API key at https://platform.example.com/account/api-keys; "
      "keys that were rotated stop working at once. The key that we received was";
  // The text is 177 characters long, so this pads it with 12 dots to 189, and the colon makes 190.
  // The key then fills positions 190 to 236, and a cut at 200 would keep its first ten characters,
  // too few for a match on the whole key.
  message.resize(189, '.');
  message += ":" + key;
  const std::string base = std::string(kTenant) + "/v1";
  // Takes the place of the good model list only now, because set_up_codex above needs that list to
  // succeed.
  service_.on("GET", base + "/models",
              FakeReply::json(json{{"error", {{"message", message}, {"type", "invalid_request_error"}}}}.dump(), 401));

  std::vector<json> answers = session({{"start_setup", setup_options(key)},
                                       {"get_system_status", json::object()},
                                       {"export_diagnostics", json{{"request", {{"supportId", "TY-E2E-ECHO"}}}}}});
  ASSERT_EQ(answers.size(), 3u);
  ASSERT_TRUE(answers[2].value("ok", false)) << answers[2].dump();
  auto entries = unpack(answers[2]["value"]["savedPath"].get<std::string>(), home_ / "echo");
  json s = json::parse(entries["status.json"]);
  EXPECT_EQ(s["router"]["state"], "unreachable");
  EXPECT_NE(s["router"]["result"].get<std::string>().find("The key that we received was"), std::string::npos)
      << s["router"]["result"];
  // Shows that the service's message did reach the log. Without this, the search for pieces of the
  // key could pass merely because nothing was recorded.
  EXPECT_NE(entries["recent.log"].find("The key that we received was"), std::string::npos) << entries["recent.log"];

  // No five characters of the key in a row, anywhere.
  std::vector<std::pair<std::string, std::string>> texts(entries.begin(), entries.end());
  texts.emplace_back("start_setup", answers[0].dump());
  texts.emplace_back("get_system_status", answers[1].dump());
  for (const auto& [name, text] : texts)
    for (std::size_t at = 0; at + 5 <= key.size(); ++at)
      EXPECT_EQ(text.find(key.substr(at, 5)), std::string::npos) << name << " holds " << key.substr(at, 5);
}

// Two processes: a setup whose final check of the service is held back while its transaction is
// open and config.toml already rewritten, and an export in another process meanwhile. The export
// must not roll the running setup back; the setup reports success only over the file it wrote.
TEST_F(DiagnosticsEndToEnd, ExportInAnotherProcessLeavesARunningSetupAlone) {
  const fs::path config = home_ / ".codex" / "config.toml";
  // A configuration the user already had. Its comment line must still be there after the setup has
  // rewritten the file.
  write_file(config, "# mine\nmodel = \"o3\"\n");
  const std::string base = std::string(kTenant) + "/v1";
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, released = false;
  service_.on("GET", base + "/models", [&](const fakes::RecordedRequest&) {
    std::unique_lock lock(mutex);
    // The setup's check after writing: config.toml names the managed provider by then.
    if (!held && read_file(config).find("tessaly_router") != std::string::npos) {
      // Only the first matching request is held. The export may ask for the same list while
      // config.toml already names the provider; it finds held set and is answered at once, as the
      // wait below gives up the mutex. Otherwise both processes would be stuck.
      held = true;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(240), [&] { return released; });
    }
    return FakeReply::json(FakeModelService::models_body({kModel}));
  });

  ChildResult setup;
  std::thread first([&] {
    // run_child blocks until the driver ends, so it runs on a thread of its own. The main thread
    // reads setup only after join().
    setup = run_child({kDriver, "start_setup", setup_options(kKey).dump()}, environment(), home_,
                      std::chrono::seconds(300));
  });
  bool reached = false;
  {
    std::unique_lock lock(mutex);
    reached = changed.wait_for(lock, std::chrono::seconds(240), [&] { return held; });
  }
  DriverRun exported;
  if (reached) exported = driver("export_diagnostics", R"({"request":{"supportId":"TY-E2E-RACE"}})");
  {
    std::lock_guard lock(mutex);
    // Set even if the setup never got to the held request, and before any assertion that can
    // return: leaving the test with a thread not yet joined would terminate the whole program.
    released = true;
  }
  changed.notify_all();
  first.join();
  ASSERT_TRUE(reached) << "the setup never reached its final check: " << setup.out << setup.err;
  EXPECT_TRUE(exported.ok()) << exported.last.dump();

  json answer;
  std::istringstream lines(setup.out);
  for (std::string line; std::getline(lines, line);) {
    auto parsed = json::parse(line, nullptr, false);
    // Lines with an "event" member are progress, so the last JSON line without one is taken as the
    // answer. If there is none, answer stays null.
    if (!parsed.is_discarded() && !parsed.contains("event")) answer = parsed;
  }
  const std::string text = read_file(config);
  ASSERT_TRUE(answer.value("ok", false)) << setup.out << setup.err;
  if (answer["value"]["success"] == true) {
    EXPECT_NE(text.find("tessaly_router"), std::string::npos) << "success reported over a rolled-back file:\n" << text;
    EXPECT_NE(text.find("# mine"), std::string::npos) << text;
  } else {
    ADD_FAILURE() << "the setup was undone by the other process: " << answer.dump();
  }
  EXPECT_FALSE(fs::exists(runtime() / "transaction.active.json"));
}

TEST_F(DiagnosticsEndToEnd, DeepDiagnosisOnlyReads) {
  service_.on("POST", FakeModelService::kVerifyPath,
              FakeReply::json(R"({"valid":true,"plan":"pro","daily_quota":-1,"daily_tokens":-1,"today_requests":5,
                                 "today_tokens":50,"balance":0})"));
  ASSERT_NO_FATAL_FAILURE(set_up_codex("pv-e2e-diag-key"));
  const std::string base = std::string(kTenant) + "/v1";
  // Counted after the setup, which made requests of its own. The checks at the end then measure
  // the diagnosis alone: one more request on each of the three routes.
  const auto models = service_.requests_to(base + "/models").size();
  const auto probes = service_.requests_to(base + "/responses").size();
  const auto verifies = service_.requests_to(FakeModelService::kVerifyPath).size();
  const auto before = tree_of(home_);

  DriverRun run = driver("run_deep_diagnosis");
  ASSERT_TRUE(run.ok()) << run.last.dump();
  const json report = run.value();
  EXPECT_EQ(report["ok"], true) << report.dump(2);
  EXPECT_EQ(report["summary"], "全部检查通过：Codex 的真实调用路径工作正常");
  // Fatal, because the third item is read by index below.
  ASSERT_EQ(report["items"].size(), 4u) << report.dump(2);
  for (const auto& item : report["items"]) EXPECT_EQ(item["status"], "pass") << item.dump();
  // The limits of -1 in the verify reply are shown as 不限, so 5 requests today read as 5/不限 and 50
  // tokens as 50/不限.
  EXPECT_EQ(report["items"][2]["detail"], "套餐 pro · 今日 5/不限 次、50/不限 tokens · 积分余额 0");
  EXPECT_EQ(service_.requests_to(base + "/models").size(), models + 1);
  EXPECT_EQ(service_.requests_to(base + "/responses").size(), probes + 1);
  EXPECT_EQ(service_.requests_to(FakeModelService::kVerifyPath).size(), verifies + 1);
  EXPECT_EQ(tree_of(home_), before);
}

// A home outside /home and /Users, with a space in it: the recent log of a setup names config.toml
// and the runtime folder under it, and the bundle still shows neither the home nor the user's name.
class DiagnosticsHomeUnderSrv : public DiagnosticsEndToEnd {
 protected:
  // The space falls inside the last component, so a redaction that ends a path at the first blank
  // would leave the rest of the name in the bundle.
  std::string home_template() const override { return "/srv/tessaly e2e-XXXXXX"; }
};

TEST_F(DiagnosticsHomeUnderSrv, BundleNamesNoHomePath) {
  std::vector<json> answers = session(
      {{"start_setup", setup_options(kKey)}, {"export_diagnostics", json{{"request", {{"supportId", "TY-E2E-SRV"}}}}}});
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[0].value("ok", false)) << answers[0].dump();
  ASSERT_TRUE(answers[1].value("ok", false)) << answers[1].dump();
  auto entries = unpack(answers[1]["value"]["savedPath"].get<std::string>(), home_ / "srv");
  // The placeholder proves that a home path was in the log and was replaced, so the absence
  // checked next is no accident.
  EXPECT_NE(entries["recent.log"].find("$HOME"), std::string::npos) << entries["recent.log"];
  // This is the whole folder name, such as "tessaly e2e-" and six characters. The loop also looks
  // for the part after the space alone, which is what a path cut at the blank would leave.
  const std::string user = home_.filename().string();
  for (const auto& [name, bytes] : entries)
    for (const std::string& secret : {home_.string(), user, user.substr(user.find(' ') + 1)})
      EXPECT_EQ(bytes.find(secret), std::string::npos) << name << " holds " << secret << ":\n" << bytes;
}

}  // namespace
}  // namespace tessaly::e2e
