// Whole-program tests of links at the files the program writes and removes, through tessaly-driver
// in a temporary HOME with the stand-in official app and loopback stand-ins of the model service,
// the usage service and the token endpoint. A link at one of the program's own files (in the runtime
// folder) is replaced or removed itself: what it leads to, a copy outside HOME, a FIFO or a device
// node made by the test inside its temporary folder, stays byte for byte as it was, and a status
// read changes no file at all. The user's config.toml may be a link: to a regular file it works and
// stays a link; to a FIFO or a device it is refused with a clear text.

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account_fixtures.hpp"
#include "e2e/support/child_process.hpp"
#include "fakes/fake_model_service.hpp"
#include "fakes/test_files.hpp"

namespace tessaly::e2e {
namespace {

namespace fs = std::filesystem;
using fakes::FakeModelService;
using fakes::FakeReply;
using Json = nlohmann::ordered_json;

constexpr const char* kDriver = TESSALY_E2E_DRIVER;
constexpr const char* kKey = "sk-e2e-links-0123456789";
constexpr const char* kModel = "gpt-e2e";
constexpr const char* kUserConfig = "# kept by hand\napproval_policy = \"on-request\"\n";
constexpr const char* kUsageBody =
    R"({"plan_type":"plus","rate_limit":{"allowed":true,"limit_reached":false,)"
    R"("primary_window":{"used_percent":42.5,"limit_window_seconds":18000,"reset_after_seconds":600,"reset_at":1767225600}},)"
    R"("credits":{"has_credits":true,"unlimited":false,"balance":"12.50"}})";
// Far beyond what a session takes on a busy machine; a command that waits on a FIFO meets it.
constexpr std::chrono::seconds kDeadline{240};

// The program's files in the runtime folder that the commands below write or remove.
const char* const kRuntimeFiles[] = {"config.json",           "models.json",           "router-key.secret",
                                     "transaction.last.json", "account-snapshot.json", "appearance.json",
                                     "appearance-apply.json", "platform-session.json"};
// The active record does not exist between commands: a link there dangles to a path outside.
constexpr const char* kActiveRecord = "transaction.active.json";

const std::vector<std::string> kStatusReads = {"get_system_status",           "get_lifecycle_status",
                                               "get_codex_account_status",    "get_appearance_status",
                                               "get_platform_account_status", "get_assistant_update_status"};

std::string restore_action() {
  return Json{
      {"request", {{"actionId", "restore_pre_assistant_config"}, {"confirmation", "RESTORE_MANAGED_CONFIGURATION"}}}}
      .dump();
}

// What `path` is, without following a link at it: its type, a link's target, a file's bytes, a
// device's numbers.
std::string shape_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  if (S_ISLNK(st.st_mode)) return "link to " + fs::read_symlink(path).string();
  if (S_ISREG(st.st_mode)) return "file " + fakes::read_file(path);
  if (S_ISDIR(st.st_mode)) return "folder";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  return "node " + std::to_string(st.st_mode & S_IFMT) + " " + std::to_string(major(st.st_rdev)) + ":" +
         std::to_string(minor(st.st_rdev));
}

// Every entry under `dir` with its shape.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out[fs::relative(it->path(), dir).string()] = shape_of(it->path());
  return out;
}

class LinkedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessaly-e2e-links-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    outside_ = root_ / "outside";
    fs::create_directories(home_ / ".codex");
    fs::create_directories(outside_);
    ASSERT_GT(service_.port(), 0);
    service_.on("GET", FakeModelService::kModelsPath,
                FakeReply::json(FakeModelService::models_body({"alpha-model", kModel})));
    service_.on("GET", "/backend-api/wham/usage", FakeReply::json(kUsageBody));
    service_.on("POST", "/oauth/token",
                FakeReply::json(R"({"access_token":"at-refreshed","refresh_token":"rt-rotated","expires_in":3600})"));
    ChildResult app =
        run_child({"/bin/sh", std::string(TESSALY_SOURCE_DIR) + "/scripts/make-official-app.sh", "--replace"},
                  environment(), home_, std::chrono::seconds(120));
    ASSERT_EQ(app.exit_code, 0) << app.err;
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(root_);
  }

  std::map<std::string, std::string> environment() const {
    auto env = home_environment(home_);
    env["TESSALY_ACCOUNT_API_BASE"] = service_.origin() + "/backend-api";
    env["CODEX_REFRESH_TOKEN_URL_OVERRIDE"] = service_.origin() + "/oauth/token";
    return env;
  }
  fs::path runtime() const { return home_ / "Library" / "Application Support" / "Tessaly" / "runtime"; }
  fs::path codex_config() const { return home_ / ".codex" / "config.toml"; }
  std::string setup_arguments() const {
    return Json{{"options", {{"gateway", service_.origin()}, {"model", kModel}, {"key", kKey}}}}.dump();
  }

  // Commands in turn on one driver surface: the answer line of each by its place.
  struct Session {
    bool timed_out = false;
    std::vector<Json> answers;
    std::string err;
  };
  Session session(const std::vector<std::pair<std::string, std::string>>& commands) {
    std::string input;
    for (const auto& [name, arguments] : commands) input += name + " " + arguments + "\n";
    fakes::write_file(root_ / "session.in", input);
    ChildResult child =
        run_child({"/bin/sh", "-c", "exec \"$0\" --session < \"$1\"", kDriver, (root_ / "session.in").string()},
                  environment(), home_, kDeadline);
    Session run;
    run.timed_out = child.timed_out;
    run.err = child.err;
    std::istringstream lines(child.out);
    for (std::string line; std::getline(lines, line);) {
      Json parsed = Json::parse(line, nullptr, false);
      if (!parsed.is_discarded() && parsed.contains("command")) run.answers.push_back(parsed);
    }
    return run;
  }
  Session status_reads() {
    std::vector<std::pair<std::string, std::string>> commands;
    for (const std::string& name : kStatusReads) commands.emplace_back(name, "{}");
    return session(commands);
  }

  // A FIFO and (as root) a character device with the null device's numbers, made in `dir`.
  struct Nodes {
    fs::path fifo, device;
  };
  static Nodes make_nodes(const fs::path& dir) {
    Nodes nodes;
    fs::create_directories(dir);
    if (::mkfifo((dir / "fifo").c_str(), 0600) == 0) nodes.fifo = dir / "fifo";
    if (::geteuid() == 0 && ::mknod((dir / "null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0)
      nodes.device = dir / "null";
    return nodes;
  }

  FakeModelService service_;
  fs::path root_, home_, outside_;
};

TEST_F(LinkedFiles, LinksAtTheProgramsOwnFilesLeadNoWriteOrRemovalOutsideAndAStatusReadChangesNothing) {
  const Nodes nodes = make_nodes(root_ / "nodes");
  ASSERT_FALSE(nodes.fifo.empty());
  enum class End { copy, fifo, device };
  for (End end : {End::copy, End::fifo, End::device}) {
    if (end == End::device && nodes.device.empty()) {
      std::cout << "[ SKIPPED ] links to a device node: mknod needs root\n";
      continue;
    }
    const char* name = end == End::copy ? "a copy outside HOME" : end == End::fifo ? "a FIFO" : "a device node";
    SCOPED_TRACE(std::string("links to ") + name);
    fs::remove_all(home_ / "Library" / "Application Support" / "Tessaly");
    fs::remove_all(outside_);
    fs::create_directories(outside_);
    fakes::write_file(codex_config(), kUserConfig);
    account::testing::write_auth(home_ / ".codex", account::testing::chatgpt_auth(std::nullopt, "at-old", "rt-old"));

    // A working setup and import first, so that every file is there to be linked.
    Session made = session({{"start_setup", setup_arguments()}, {"import_codex_account", "{}"}});
    ASSERT_FALSE(made.timed_out);
    ASSERT_EQ(made.answers.size(), 2u) << made.err;
    ASSERT_EQ(made.answers[0]["value"]["success"], true) << made.answers[0].dump(2);
    ASSERT_TRUE(made.answers[1].value("ok", false)) << made.answers[1].dump(2);

    for (const char* file : kRuntimeFiles) {
      const fs::path at = runtime() / file;
      fs::path target;
      switch (end) {
        case End::copy:
          target = outside_ / file;
          fakes::write_file(target, fs::exists(at) ? fakes::read_file(at) : std::string("outside ") + file + "\n");
          break;
        case End::fifo: target = nodes.fifo; break;
        case End::device: target = nodes.device; break;
      }
      fs::remove(at);
      fs::create_symlink(target, at);
    }
    fs::create_symlink(outside_ / kActiveRecord, runtime() / kActiveRecord);
    const auto outside_before = tree_of(outside_);
    const auto nodes_before = tree_of(root_ / "nodes");

    // The status reads: every one answers and nothing under the runtime folder changes.
    const auto runtime_before = tree_of(runtime());
    Session reads = status_reads();
    ASSERT_FALSE(reads.timed_out) << "no answer within " << kDeadline.count() << " s";
    EXPECT_EQ(reads.answers.size(), kStatusReads.size()) << reads.err;
    EXPECT_EQ(tree_of(runtime()), runtime_before);

    // Every mutating command: each answers, and nothing outside changes.
    Session changes = session({{"import_codex_account", "{}"},
                               {"start_setup", setup_arguments()},
                               {"disconnect_router", "{}"},
                               {"start_setup", setup_arguments()},
                               {"restore_codex_config", "{}"},
                               {"start_setup", setup_arguments()},
                               {"run_lifecycle_action", restore_action()},
                               {"platform_logout", "{}"}});
    ASSERT_FALSE(changes.timed_out) << "no answer within " << kDeadline.count() << " s";
    EXPECT_EQ(changes.answers.size(), 8u) << changes.err;
    EXPECT_EQ(tree_of(outside_), outside_before);
    EXPECT_EQ(tree_of(root_ / "nodes"), nodes_before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside_ / kActiveRecord)));
    // The links are the program's own files: each command replaces or removes them and succeeds.
    for (const Json& answer : changes.answers) {
      const std::string text = answer.dump();
      EXPECT_TRUE(answer.value("ok", false)) << text;
      if (answer["command"] == "start_setup") {
        EXPECT_EQ(answer["value"]["success"], true) << text;
      }
      EXPECT_EQ(text.find(outside_.string()), std::string::npos) << text;
    }
    if (HasFailure()) break;
  }
}

TEST_F(LinkedFiles, ConfigTomlLinkedToARegularFileWorksAndStaysALink) {
  const fs::path dotfile = root_ / "dotfiles" / "codex.toml";
  fakes::write_file(dotfile, kUserConfig);
  fs::create_symlink(dotfile, codex_config());

  Session run = session({{"start_setup", setup_arguments()}, {"disconnect_router", "{}"}});
  ASSERT_FALSE(run.timed_out);
  ASSERT_EQ(run.answers.size(), 2u) << run.err;
  ASSERT_EQ(run.answers[0]["value"]["success"], true) << run.answers[0].dump(2);
  EXPECT_TRUE(run.answers[1].value("ok", false)) << run.answers[1].dump(2);
  EXPECT_EQ(shape_of(codex_config()), "link to " + dotfile.string());
  const std::string after = fakes::read_file(dotfile);
  EXPECT_NE(after.find("approval_policy = \"on-request\""), std::string::npos) << after;
  EXPECT_EQ(after.find("tessaly_router"), std::string::npos) << after;

  // Set up once more and read the link's file while it holds the provider.
  Session again = session({{"start_setup", setup_arguments()}});
  ASSERT_EQ(again.answers.size(), 1u);
  ASSERT_EQ(again.answers[0]["value"]["success"], true) << again.answers[0].dump(2);
  EXPECT_EQ(shape_of(codex_config()), "link to " + dotfile.string());
  EXPECT_NE(fakes::read_file(dotfile).find("tessaly_router"), std::string::npos);
  for (const auto& entry : fs::directory_iterator(dotfile.parent_path()))
    EXPECT_EQ(entry.path(), dotfile) << "no file is left beside the linked file";
}

TEST_F(LinkedFiles, ConfigTomlLinkedToAFifoOrADeviceIsRefusedAndKept) {
  const Nodes nodes = make_nodes(root_ / "nodes");
  ASSERT_FALSE(nodes.fifo.empty());
  for (const fs::path& node : {nodes.fifo, nodes.device}) {
    if (node.empty()) {
      std::cout << "[ SKIPPED ] config.toml linked to a device node: mknod needs root\n";
      continue;
    }
    SCOPED_TRACE(node.string());
    fs::remove(codex_config());
    fs::create_symlink(node, codex_config());
    const auto before = tree_of(root_ / "nodes");
    Session run = session({{"start_setup", setup_arguments()}, {"disconnect_router", "{}"}});
    ASSERT_FALSE(run.timed_out) << "no answer within " << kDeadline.count() << " s";
    ASSERT_EQ(run.answers.size(), 2u) << run.err;
    EXPECT_NE(run.answers[0]["value"]["success"], true) << run.answers[0].dump(2);
    // The setup's snapshot and the disconnect's read each say what the file is.
    const std::string setup_text = run.answers[0].dump(), disconnect_text = run.answers[1].dump();
    EXPECT_NE(setup_text.find("受管配置路径不是普通文件: $HOME/.codex/config.toml"), std::string::npos) << setup_text;
    EXPECT_EQ(run.answers[0]["value"]["error"]["code"], "CONFIG_NOT_REGULAR_FILE") << setup_text;
    EXPECT_EQ(run.answers[0]["value"]["error"]["title"], "Codex 设置文件不是普通文件") << setup_text;
    EXPECT_NE(disconnect_text.find("读取 Codex 配置失败: not a regular file"), std::string::npos) << disconnect_text;
    EXPECT_EQ(shape_of(codex_config()), "link to " + node.string());
    EXPECT_EQ(tree_of(root_ / "nodes"), before);
  }
}

}  // namespace
}  // namespace tessaly::e2e
