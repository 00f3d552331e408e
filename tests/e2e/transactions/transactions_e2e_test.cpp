// Whole-program tests of the configuration transactions, the data removal and the token helper,
// through tessaly-driver in a temporary HOME with the stand-in official app and a loopback model
// service: ~/.codex on a read-only bind mount (in a private mount namespace of this test process,
// which every thread and child started afterwards shares), a ~/.codex that turns read-only between
// the write and a failed final check, two setups started together, a linked data folder, and the
// token helper given key paths that are no files.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/support/child_process.hpp"
#include "e2e/support/driver_run.hpp"
#include "fakes/fake_model_service.hpp"
#include "fakes/test_files.hpp"

namespace tessaly::e2e {
namespace {

namespace fs = std::filesystem;
using fakes::FakeModelService;
using fakes::FakeReply;
using fakes::read_file;
using fakes::write_file;
using Json = nlohmann::ordered_json;

constexpr const char* kDriver = TESSALY_E2E_DRIVER;
constexpr const char* kKey = "sk-e2e-tx-key+/=0123456789";
constexpr const char* kModel = "gpt-e2e";

// A user's own config.toml: comments, a profile, an MCP server with a token.
constexpr const char* kUserConfig =
    "# kept by hand\n"
    "approval_policy = \"on-request\"\n"
    "\n"
    "[profiles.review]\n"
    "model = \"o3\"\n"
    "\n"
    "[mcp_servers.docs]\n"
    "command = \"docs-mcp\"\n"
    "env = { DOCS_TOKEN = \"docs-token-123\" }\n";

class Transactions : public ::testing::Test {
 protected:
  // Where the temporary HOME goes.
  virtual fs::path work_base() const { return "/tmp"; }

  void SetUp() override {
    fs::create_directories(work_base());
    std::string tmpl = (work_base() / "tessaly-e2e-tx-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    fs::create_directories(home_ / ".codex");
  }

  void TearDown() override {
    if (mounted_) ::umount2(codex_dir().c_str(), MNT_DETACH);
    service_.reset();
    if (!HasFailure()) fs::remove_all(root_);
  }

  // The model service: started after any namespace change, so its threads share the mounts.
  void start_service(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    service_ = std::make_unique<FakeModelService>();
    ASSERT_GT(service_->port(), 0);
    FakeReply models = FakeReply::json(FakeModelService::models_body({"alpha-model", kModel}));
    models.delay = delay;
    service_->on("GET", FakeModelService::kModelsPath, models);
    if (delay.count() > 0) {
      service_->on("POST", FakeModelService::kResponsesPath, [delay](const fakes::RecordedRequest& r) {
        FakeReply reply = FakeReply::sse({FakeModelService::completed_stream(Json::parse(r.body).value("model", ""))});
        reply.delay = delay;
        return reply;
      });
    }
    std::vector<std::string> argv{"/bin/sh", std::string(TESSALY_SOURCE_DIR) + "/scripts/make-official-app.sh",
                                  "--replace"};
    ChildResult app = run_child(argv, environment(), home_, std::chrono::seconds(120));
    ASSERT_EQ(app.exit_code, 0) << app.err;
  }

  // A private mount namespace for this process; false when the system refuses one.
  static bool private_mounts() {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }
  bool bind_codex_read_only() {
    if (!mounted_) {
      if (::mount(codex_dir().c_str(), codex_dir().c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
      mounted_ = true;
    }
    return ::mount(nullptr, codex_dir().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }
  void unbind_codex() {
    ASSERT_EQ(::umount2(codex_dir().c_str(), 0), 0) << std::strerror(errno);
    mounted_ = false;
  }

  fs::path codex_dir() const { return home_ / ".codex"; }
  fs::path codex_config() const { return codex_dir() / "config.toml"; }
  fs::path data_root() const { return home_ / "Library" / "Application Support" / "Tessaly"; }
  fs::path runtime() const { return data_root() / "runtime"; }

  std::map<std::string, std::string> environment() const { return home_environment(home_); }

  DriverRun driver(const std::string& command, const std::string& arguments = "{}") {
    return driver_run_of(run_child({kDriver, command, arguments}, environment(), home_, std::chrono::seconds(180)));
  }
  std::string setup_arguments(const std::string& key = kKey) const {
    return Json{{"options", {{"gateway", service_->origin()}, {"model", kModel}, {"key", key}}}}.dump();
  }

  // Commands on one driver surface (`tessaly-driver --session`), so that the recent log of the
  // earlier ones reaches a later export; the answer line of each command, in order.
  std::vector<Json> session(const std::vector<std::pair<std::string, std::string>>& commands) {
    std::string input;
    for (const auto& [name, arguments] : commands) input += name + " " + arguments + "\n";
    write_file(root_ / "session.in", input);
    ChildResult child =
        run_child({"/bin/sh", "-c", "exec \"$0\" --session < \"$1\"", kDriver, (root_ / "session.in").string()},
                  environment(), home_, std::chrono::seconds(180));
    EXPECT_FALSE(child.timed_out);
    std::vector<Json> answers;
    std::istringstream lines(child.out);
    for (std::string line; std::getline(lines, line);) {
      Json parsed = Json::parse(line, nullptr, false);
      if (!parsed.is_discarded() && parsed.contains("command")) answers.push_back(parsed);
    }
    EXPECT_EQ(answers.size(), commands.size()) << child.out << child.err;
    return answers;
  }

  // One entry of a ZIP archive, as unzip gives it.
  std::string unzip_entry(const std::string& archive, const std::string& entry) {
    ChildResult unzipped = run_child({"/bin/sh", "-c", "exec unzip -p \"$0\" \"$1\"", archive, entry}, environment(),
                                     home_, std::chrono::seconds(60));
    EXPECT_EQ(unzipped.exit_code, 0) << unzipped.err;
    return unzipped.out;
  }
  DriverRun setup() { return driver("start_setup", setup_arguments()); }

  // What a status collected now says overall, and that no transaction is left open.
  void expect_not_blocked() {
    DriverRun status = driver("get_system_status");
    ASSERT_TRUE(status.ok()) << status.last.dump() << status.err;
    EXPECT_NE(status.value()["overall"], "blocked") << status.value().dump(2);
    EXPECT_FALSE(fs::exists(runtime() / "transaction.active.json"));
  }

  std::unique_ptr<FakeModelService> service_;
  fs::path root_, home_;
  std::atomic<bool> mounted_{false};  // also set by a handler, on the fake's thread
};

#define REQUIRE_READ_ONLY_MOUNTS()           \
  if (::geteuid() != 0 || !private_mounts()) \
  GTEST_SKIP() << "needs root and a private mount namespace (unshare(CLONE_NEWNS) was refused)"

TEST_F(Transactions, ReadOnlyCodexFolderFailsSetupAndDisconnectWithTheirWriteFailure) {
  REQUIRE_READ_ONLY_MOUNTS();
  write_file(codex_config(), kUserConfig);
  ASSERT_NO_FATAL_FAILURE(start_service());
  ASSERT_TRUE(bind_codex_read_only()) << std::strerror(errno);

  DriverRun refused = setup();
  ASSERT_TRUE(refused.ok()) << refused.last.dump() << refused.err;
  const Json& finished = refused.value();
  EXPECT_EQ(finished["success"], false);
  EXPECT_EQ(finished["code"], 1) << finished.dump(2);
  EXPECT_NE(finished["error"]["code"], "ROLLBACK_FAILED") << finished.dump(2);
  EXPECT_EQ(finished["error"]["stage"], "configure_codex") << finished.dump(2);
  EXPECT_EQ(finished["stages"].back()["status"], "restored") << finished.dump(2);
  EXPECT_EQ(read_file(codex_config()), kUserConfig);
  for (const char* name : {"config.json", "models.json", "router-key.secret"})
    EXPECT_FALSE(fs::exists(runtime() / name)) << name;
  ASSERT_NO_FATAL_FAILURE(expect_not_blocked());
  DriverRun again = setup();
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again.value()["error"]["code"], "ROLLBACK_FAILED") << "a later setup is not blocked";

  // A working setup, then the folder turns read-only and the user disconnects.
  unbind_codex();
  DriverRun configured = setup();
  ASSERT_TRUE(configured.ok());
  ASSERT_EQ(configured.value()["success"], true) << configured.value().dump(2);
  const std::string managed = read_file(codex_config());
  ASSERT_TRUE(bind_codex_read_only()) << std::strerror(errno);
  DriverRun disconnect = driver("disconnect_router");
  ASSERT_FALSE(disconnect.ok()) << disconnect.last.dump();
  const std::string shown = disconnect.error().dump();
  EXPECT_EQ(shown.find("自动恢复失败"), std::string::npos) << shown;
  EXPECT_NE(disconnect.error()["code"], "ROLLBACK_FAILED") << shown;
  EXPECT_EQ(read_file(codex_config()), managed);
  EXPECT_TRUE(fs::exists(runtime() / "router-key.secret"));
  ASSERT_NO_FATAL_FAILURE(expect_not_blocked());
}

TEST_F(Transactions, CodexFolderTurningReadOnlyBeforeAFailedFinalCheckStillRemovesTheKey) {
  REQUIRE_READ_ONLY_MOUNTS();
  write_file(codex_config(), kUserConfig);
  ASSERT_NO_FATAL_FAILURE(start_service());
  // The final check's model list: the folder turns read-only, and the model is gone.
  auto lists = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> turned{false};
  service_->on("GET", FakeModelService::kModelsPath, [this, lists, &turned](const fakes::RecordedRequest&) {
    if (++*lists == 1) return FakeReply::json(FakeModelService::models_body({"alpha-model", kModel}));
    if (!turned.exchange(true)) {
      EXPECT_TRUE(bind_codex_read_only()) << std::strerror(errno);
    }
    return FakeReply::json(FakeModelService::models_body({"alpha-model"}));
  });

  DriverRun run = setup();
  ASSERT_TRUE(run.ok()) << run.last.dump() << run.err;
  ASSERT_TRUE(turned.load());
  EXPECT_EQ(run.value()["success"], false);
  EXPECT_EQ(run.value()["error"]["code"], "ROLLBACK_FAILED") << run.value().dump(2);
  EXPECT_NE(read_file(codex_config()), kUserConfig) << "the written config.toml could not be restored";
  for (const char* name : {"config.json", "models.json", "router-key.secret"})
    EXPECT_FALSE(fs::exists(runtime() / name)) << name;

  // Writable again: the next status finishes the rollback.
  unbind_codex();
  ASSERT_NO_FATAL_FAILURE(expect_not_blocked());
  EXPECT_EQ(read_file(codex_config()), kUserConfig);
}

// Two setups started together on one HOME against a service that takes 20 ms a request, twenty
// times: whenever one answers success, its configuration is on disk afterwards.
TEST_F(Transactions, TwoSetupsStartedTogetherNeverUndoASuccess) {
  write_file(codex_config(), kUserConfig);
  ASSERT_NO_FATAL_FAILURE(start_service(std::chrono::milliseconds(20)));
  const std::string arguments = setup_arguments();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    DriverRun runs[2];
    std::thread other([&] { runs[1] = driver("start_setup", arguments); });
    runs[0] = driver("start_setup", arguments);
    other.join();
    int successes = 0;
    for (const DriverRun& r : runs) {
      ASSERT_TRUE(r.ok()) << r.last.dump() << r.err;
      if (r.value()["success"] == true) {
        ++successes;
      } else {
        EXPECT_NE(r.value()["error"]["code"], "ROLLBACK_FAILED") << r.value().dump(2);
      }
    }
    if (successes == 0) continue;
    const std::string config = read_file(codex_config());
    EXPECT_NE(config.find("tessaly_router"), std::string::npos) << config;
    EXPECT_NE(config.find("docs-token-123"), std::string::npos) << config;
    EXPECT_TRUE(fs::exists(runtime() / "config.json"));
    EXPECT_EQ(read_file(runtime() / "router-key.secret"), kKey);
    EXPECT_FALSE(fs::exists(runtime() / "transaction.active.json"));
    if (HasFailure()) break;
  }
}

// A restore whose only backup is damaged (a numbered snapshot whose copy of config.toml is missing)
// changes nothing and says so, with no retry to offer; once the copy is back, it restores. After the
// data removal there is nothing to restore, and the answer says that.
TEST_F(Transactions, ARestoreWithoutAnIntactBackupSaysWhatHelps) {
  write_file(codex_config(), kUserConfig);
  ASSERT_NO_FATAL_FAILURE(start_service());
  DriverRun configured = setup();
  ASSERT_TRUE(configured.ok());
  ASSERT_EQ(configured.value()["success"], true) << configured.value().dump(2);
  fs::remove_all(runtime() / "snapshots");
  write_file(
      runtime() / "snapshot.7.json",
      R"({"version":"0.8","timestamp":"7","codexConfigExisted":true,"stateExisted":false,"modelsExisted":false,"keyExisted":false})");
  std::map<std::string, std::string> before;
  for (const fs::path& file :
       {codex_config(), runtime() / "config.json", runtime() / "models.json", runtime() / "router-key.secret"})
    before[file.string()] = read_file(file);

  DriverRun restore = driver("restore_codex_config");
  ASSERT_FALSE(restore.ok()) << restore.last.dump();
  const Json& error = restore.error();
  EXPECT_EQ(error["code"], "BACKUP_DAMAGED") << error.dump(2);
  EXPECT_EQ(error["recoverable"], false);
  EXPECT_EQ(error["suggestedAction"], "export_diagnostics");
  EXPECT_EQ(error["stage"], "rollback");
  EXPECT_NE(error["technical"]["detail"].get<std::string>().find("snapshot.7.json"), std::string::npos)
      << error.dump(2);
  for (const auto& [file, bytes] : before) EXPECT_EQ(read_file(file), bytes) << file;
  EXPECT_FALSE(fs::exists(runtime() / "snapshots")) << "nothing was begun";
  ASSERT_NO_FATAL_FAILURE(expect_not_blocked());

  write_file(codex_config().string() + ".bak.7", kUserConfig);
  DriverRun retried = driver("restore_codex_config");
  ASSERT_TRUE(retried.ok()) << retried.last.dump();
  EXPECT_EQ(read_file(codex_config()), kUserConfig);
  EXPECT_FALSE(fs::exists(runtime() / "config.json"));

  // The data removal takes every backup with it.
  DriverRun deleted = driver(
      "run_lifecycle_action",
      Json{{"request", {{"actionId", "delete_assistant_data"}, {"confirmation", "DELETE_ASSISTANT_DATA"}}}}.dump());
  ASSERT_TRUE(deleted.ok()) << deleted.last.dump();
  fs::remove(codex_config().string() + ".bak.7");
  DriverRun nothing = driver("restore_codex_config");
  ASSERT_FALSE(nothing.ok()) << nothing.last.dump();
  EXPECT_EQ(nothing.error()["code"], "RESTORE_NO_BACKUP") << nothing.error().dump(2);
  EXPECT_EQ(nothing.error()["recoverable"], true);
  EXPECT_EQ(read_file(codex_config()), kUserConfig);
}

// HOME on a small tmpfs (in this process's private mount namespace) that a file fills after a
// setup: the restore stops at its first write, changes nothing and names the disk; once there is
// room again, it restores.
TEST_F(Transactions, ARestoreOnAFullDiskNamesTheDiskAndChangesNothing) {
  REQUIRE_READ_ONLY_MOUNTS();
  if (::mount("tmpfs", home_.c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0)
    GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{home_};
  fs::create_directories(codex_dir());
  write_file(codex_config(), kUserConfig);
  ASSERT_NO_FATAL_FAILURE(start_service());
  DriverRun configured = setup();
  ASSERT_TRUE(configured.ok() && configured.value()["success"] == true) << configured.last.dump() << configured.err;
  std::map<std::string, std::string> before;
  for (const fs::path& file :
       {codex_config(), runtime() / "config.json", runtime() / "models.json", runtime() / "router-key.secret"})
    before[file.string()] = read_file(file);
  // Filled to the last byte.
  const fs::path filler = home_ / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), block.size())) {}
  }
  {
    std::ofstream out(home_ / "filler-small", std::ios::binary);
    while (out.put('x')) {}
  }

  DriverRun restore = driver("restore_codex_config");
  ASSERT_FALSE(restore.ok()) << restore.last.dump();
  EXPECT_EQ(restore.error()["code"], "LOCAL_DISK_FAILED") << restore.error().dump(2);
  EXPECT_EQ(restore.error()["recoverable"], true);
  for (const auto& [file, bytes] : before) EXPECT_EQ(read_file(file), bytes) << file;
  EXPECT_FALSE(fs::exists(runtime() / "transaction.active.json"));

  fs::remove(filler);
  fs::remove(home_ / "filler-small");
  DriverRun retried = driver("restore_codex_config");
  ASSERT_TRUE(retried.ok()) << retried.last.dump();
  EXPECT_EQ(read_file(codex_config()), kUserConfig);
}

// The newest backup damaged (its copy of config.toml altered), an older one intact: the restore
// takes the older one and says which.
TEST_F(Transactions, ADamagedNewestBackupIsPassedOverForAnOlderIntactOne) {
  write_file(codex_config(), kUserConfig);
  ASSERT_NO_FATAL_FAILURE(start_service());
  DriverRun first = setup();
  ASSERT_TRUE(first.ok() && first.value()["success"] == true) << first.last.dump();
  const Json first_last = Json::parse(read_file(runtime() / "transaction.last.json"));
  DriverRun second = driver("start_setup", setup_arguments("sk-e2e-second-key-0123456789"));
  ASSERT_TRUE(second.ok() && second.value()["success"] == true) << second.last.dump();
  const Json second_last = Json::parse(read_file(runtime() / "transaction.last.json"));
  write_file(fs::path(second_last["manifestPath"].get<std::string>()).parent_path() / "codex-config.bak",
             "model = \"evil\"\n");

  DriverRun restore = driver("restore_codex_config");
  ASSERT_TRUE(restore.ok()) << restore.last.dump();
  EXPECT_EQ(restore.value()["restoredFrom"], first_last["manifestPath"]) << restore.value().dump(2);
  EXPECT_TRUE(restore.value()["message"].get<std::string>().starts_with("最近的设置备份已损坏，已恢复 "))
      << restore.value().dump(2);
  EXPECT_EQ(read_file(codex_config()), kUserConfig);
  EXPECT_FALSE(fs::exists(runtime() / "config.json"));
  ASSERT_NO_FATAL_FAILURE(expect_not_blocked());
}

// The data folder moved elsewhere and linked back: deleting Tessaly's data leaves no key,
// state or snapshot behind the link, or says it did not.
TEST_F(Transactions, LinkedDataFolderIsEmptiedByTheDeletion) {
  const fs::path moved = root_ / "elsewhere" / "Tessaly";
  fs::create_directories(moved);
  fs::create_directories(data_root().parent_path());
  fs::create_directory_symlink(moved, data_root());
  write_file(codex_config(), kUserConfig);
  ASSERT_NO_FATAL_FAILURE(start_service());
  DriverRun configured = setup();
  ASSERT_TRUE(configured.ok());
  ASSERT_EQ(configured.value()["success"], true) << configured.value().dump(2);
  ASSERT_TRUE(fs::exists(moved / "runtime" / "router-key.secret"));
  ASSERT_TRUE(driver("disconnect_router").ok());

  DriverRun deleted = driver(
      "run_lifecycle_action",
      Json{{"request", {{"actionId", "delete_assistant_data"}, {"confirmation", "DELETE_ASSISTANT_DATA"}}}}.dump());
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(moved)) left.push_back(entry.path().string());
  if (deleted.ok() && deleted.value()["status"] == "completed") {
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_EQ(deleted.value()["after"]["assistantDataPresent"], false) << deleted.value().dump(2);
  } else {
    // A refusal keeps everything and says so.
    EXPECT_FALSE(deleted.ok()) << deleted.last.dump();
  }
  const std::string config = read_file(codex_config());
  EXPECT_EQ(config.find("tessaly_router"), std::string::npos) << config;
  EXPECT_NE(config.find("docs-token-123"), std::string::npos) << config;
}

// The token helper given a key path that never ends or never opens, under a 256 MiB address-space
// limit: it exits non-zero at once and prints nothing on its standard output.
TEST_F(Transactions, TokenHelperRefusesKeyPathsThatAreNoFiles) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const std::string limit = "true";  // the sanitizers reserve terabytes of address space
#else
  const std::string limit = "ulimit -v 262144";
#endif
  const fs::path fifo = root_ / "key.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& key_path : {std::string("/dev/zero"), fifo.string()}) {
    SCOPED_TRACE(key_path);
    const fs::path state = root_ / "config.json";
    write_file(state, Json{{"tokenMode", "static"}, {"keyPath", key_path}, {"secretStorage", "plain"}}.dump());
    const auto started = std::chrono::steady_clock::now();
    ChildResult helper =
        run_child({"/bin/sh", "-c", limit + " && exec \"$0\" --tessaly-token-helper \"$1\"", kDriver, state.string()},
                  environment(), root_, std::chrono::seconds(30));
    EXPECT_FALSE(helper.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_NE(helper.exit_code, 0);
    EXPECT_EQ(helper.out, "");
    EXPECT_NE(helper.err.find("not a regular file"), std::string::npos) << helper.err;
  }
}

// One setup's transaction held open by its process (its final check waits on the service), and
// a second setup beside it, then an export of the diagnostics bundle in the second one's session:
// the bundle's log claims no restore, and the first setup then commits what it wrote.
TEST_F(Transactions, SecondSetupBesideALiveTransactionClaimsNoRecovery) {
  write_file(codex_config(), kUserConfig);
  ASSERT_NO_FATAL_FAILURE(start_service());
  const std::string first_key = "sk-e2e-first-setup-0123456789";
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int first_lists = 0;
    bool reached = false, open = false;
  };
  auto gate = std::make_shared<Gate>();
  // The first setup's second model list is its final check, inside its transaction.
  service_->on("GET", FakeModelService::kModelsPath, [gate, first_key](const fakes::RecordedRequest& r) {
    std::unique_lock lock(gate->mutex);
    if (r.header("Authorization") == "Bearer " + first_key && ++gate->first_lists == 2) {
      gate->reached = true;
      gate->changed.notify_all();
      gate->changed.wait_for(lock, std::chrono::minutes(5), [&] { return gate->open; });
    }
    return FakeReply::json(FakeModelService::models_body({"alpha-model", kModel}));
  });

  DriverRun first;
  std::thread first_setup([&] { first = driver("start_setup", setup_arguments(first_key)); });
  struct Release {
    std::shared_ptr<Gate> gate;
    std::thread& thread;
    ~Release() {
      {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
      }
      gate->changed.notify_all();
      if (thread.joinable()) thread.join();
    }
  } release{gate, first_setup};
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(150), [&] { return gate->reached; }))
        << "the first setup never reached its final check";
  }
  ASSERT_TRUE(fs::exists(runtime() / "transaction.active.json"));

  std::vector<Json> answers = session(
      {{"start_setup", setup_arguments()}, {"export_diagnostics", R"({"request":{"supportId":"TY-E2E-LIVE-TX"}})"}});
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[0].value("ok", false)) << answers[0].dump();
  EXPECT_NE(answers[0]["value"]["success"], true) << "two transactions at once: " << answers[0].dump(2);
  ASSERT_TRUE(answers[1].value("ok", false)) << answers[1].dump();
  const std::string log = unzip_entry(answers[1]["value"]["savedPath"].get<std::string>(), "recent.log");
  EXPECT_NE(log.find("[OK] Codex config: "), std::string::npos) << log;
  EXPECT_EQ(log.find("[RECOVERY]"), std::string::npos) << log;
  EXPECT_EQ(log.find("restored"), std::string::npos) << log;

  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->changed.notify_all();
  first_setup.join();
  ASSERT_TRUE(first.ok()) << first.last.dump() << first.err;
  EXPECT_EQ(first.value()["success"], true) << first.value().dump(2);
  const Json last = Json::parse(read_file(runtime() / "transaction.last.json"));
  EXPECT_EQ(last["status"], "committed") << last.dump(2);
  EXPECT_EQ(last["transactionId"], first.value()["operationId"]) << last.dump(2);
  const std::string config = read_file(codex_config());
  EXPECT_NE(config.find("tessaly_router"), std::string::npos) << config;
  EXPECT_NE(config.find("docs-token-123"), std::string::npos) << config;
}

// A setup killed inside the atomic write of config.toml, or of the key file, just before its
// rename: the hidden temporary file it leaves (the new config, or the key outside its store) is
// gone after the next status, the user's config.toml is back byte for byte, and the user's own
// files in the folder, whatever they are named, stay.
TEST_F(Transactions, KilledInsideAWriteLeavesNoTemporaryFileAfterTheNextStatus) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  struct Case {
    std::string file;
    fs::path folder;
  };
  const std::vector<Case> cases = {{"config.toml", codex_dir()}, {"router-key.secret", runtime()}};
  const std::string hex = "00112233445566778899aabbccddeeff";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove_all(data_root());
    fs::remove_all(codex_dir());
    write_file(codex_config(), kUserConfig);
    fs::permissions(codex_config(), fs::perms::owner_read | fs::perms::owner_write);
    const std::map<std::string, std::string> users = {
        {".config.toml.swp", "editor swap"},
        {"notes.tmp", "notes"},
        {".config.toml." + hex + ".tmp.orig", "kept by hand"},
        {".config.toml.tmp", "kept by hand"},
    };
    for (const auto& [name, bytes] : users) write_file(codex_dir() / name, bytes);

    auto env = environment();
    env["TESSALY_DRIVER_KILL_BEFORE_RENAME_OF"] = c.file;
    ChildResult killed = run_child({kDriver, "start_setup", setup_arguments()}, env, home_, std::chrono::seconds(180));
    ASSERT_EQ(killed.exit_code, -1) << "not killed inside the write: " << killed.out << killed.err;
    ASSERT_FALSE(killed.timed_out);

    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(c.folder)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("." + c.file + ".") && name.ends_with(".tmp") && name.size() == c.file.size() + 38)
        left.push_back(entry.path());
    }
    ASSERT_EQ(left.size(), 1u) << "the killed write left its temporary file";
    const std::string held = read_file(left[0]);
    if (c.file == "config.toml") {
      EXPECT_NE(held.find("tessaly_router"), std::string::npos) << held;
    } else {
      EXPECT_FALSE(held.empty());
    }
    ASSERT_TRUE(fs::exists(runtime() / "transaction.active.json"));

    DriverRun status = driver("get_system_status");
    ASSERT_TRUE(status.ok()) << status.last.dump() << status.err;
    EXPECT_FALSE(fs::exists(left[0])) << left[0];
    EXPECT_FALSE(fs::exists(runtime() / "transaction.active.json"));
    EXPECT_EQ(read_file(codex_config()), kUserConfig);
    EXPECT_FALSE(fs::exists(runtime() / "router-key.secret"));
    for (const auto& [name, bytes] : users) EXPECT_EQ(read_file(codex_dir() / name), bytes) << name;
    for (const fs::path& folder : {codex_dir(), runtime()}) {
      for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(users.count(name) > 0 || !name.ends_with(".tmp") || !name.starts_with("."))
            << "left in " << folder << ": " << name;
      }
    }
    if (HasFailure()) break;
  }
}

// Beside the Codex CLI, which writes config.toml through a temporary file and a rename, without a
// lock: HOME outside /tmp, where the CLI keeps its helper binaries.
class TransactionsBesideTheCli : public Transactions {
 protected:
  fs::path work_base() const override { return TESSALY_E2E_WORK; }

  static bool cli_installed() { return ::access(TESSALY_E2E_CODEX, X_OK) == 0; }

  // `codex mcp add <name> --env LATE_TOKEN=x -- late-mcp` by the real CLI where it is installed,
  // else a copy of what it writes, written the way it writes. Its exit code.
  int codex_mcp_add(const std::string& name) {
    if (cli_installed()) {
      ChildResult added = run_child({TESSALY_E2E_CODEX, "mcp", "add", name, "--env", "LATE_TOKEN=x", "--", "late-mcp"},
                                    environment(), home_, std::chrono::seconds(120));
      EXPECT_FALSE(added.timed_out);
      return added.exit_code;
    }
    const fs::path temp = codex_dir() / ".tmpCliCopy";
    write_file(temp, read_file(codex_config()) + "\n[mcp_servers." + name +
                         "]\ncommand = \"late-mcp\"\n\n[mcp_servers." + name + ".env]\nLATE_TOKEN = \"x\"\n");
    fs::rename(temp, codex_config());
    return 0;
  }
};

// A disconnect or a setup killed right after its rename of config.toml, then the CLI adds a server:
// the next status's recovery keeps what the CLI wrote and undoes only the program's entries, so the
// file names the provider exactly when the state it belongs to is back (the disconnect's), and no
// file is reported kept.
TEST_F(TransactionsBesideTheCli, ARecoveryKeepsWhatTheCliWroteAndUndoesOnlyTheProgramsEntries) {
  if (!cli_installed()) std::cerr << "the Codex CLI is not installed: a copy of what it writes stands in\n";
  ASSERT_NO_FATAL_FAILURE(start_service());
  for (const std::string command : {"disconnect_router", "start_setup"}) {
    SCOPED_TRACE(command);
    fs::remove_all(data_root());
    fs::remove_all(codex_dir());
    write_file(codex_config(), kUserConfig);
    std::string configured_text;
    if (command == "disconnect_router") {
      DriverRun configured = setup();
      ASSERT_TRUE(configured.ok()) << configured.last.dump() << configured.err;
      ASSERT_EQ(configured.value()["success"], true) << configured.value().dump(2);
      configured_text = read_file(codex_config());
    }
    auto env = environment();
    env["TESSALY_DRIVER_KILL_AFTER_RENAME_OF"] = "config.toml";
    ChildResult killed = run_child({kDriver, command, command == "start_setup" ? setup_arguments() : "{}"}, env, home_,
                                   std::chrono::seconds(180));
    ASSERT_EQ(killed.exit_code, -1) << "not killed after the rename: " << killed.out << killed.err;
    ASSERT_TRUE(fs::exists(runtime() / "transaction.active.json"));
    const std::string written = read_file(codex_config());
    EXPECT_EQ(written.find("tessaly_router") == std::string::npos, command == "disconnect_router") << written;

    ASSERT_EQ(codex_mcp_add("late"), 0);
    const std::string cli = read_file(codex_config());
    ASSERT_NE(cli.find("[mcp_servers.late"), std::string::npos) << cli;
    ASSERT_NE(cli.find("LATE_TOKEN"), std::string::npos) << cli;

    DriverRun status = driver("get_system_status");
    ASSERT_TRUE(status.ok()) << status.last.dump() << status.err;
    const std::string recovered = read_file(codex_config());
    EXPECT_NE(recovered.find("[mcp_servers.late"), std::string::npos) << recovered;
    EXPECT_NE(recovered.find("LATE_TOKEN"), std::string::npos) << recovered;
    EXPECT_NE(recovered.find("docs-token-123"), std::string::npos) << recovered;
    EXPECT_FALSE(fs::exists(runtime() / "transaction.active.json"));
    const Json last = Json::parse(read_file(runtime() / "transaction.last.json"));
    EXPECT_EQ(last["status"], "rolled_back") << last.dump(2);
    EXPECT_EQ(last.value("failure", "").find("已保留"), std::string::npos) << last.dump(2);
    if (command == "disconnect_router") {
      // The setup committed before is whole again: provider, state, catalog and key.
      EXPECT_NE(recovered.find("[model_providers.tessaly_router]"), std::string::npos) << recovered;
      EXPECT_NE(recovered.find(service_->origin()), std::string::npos) << recovered;
      EXPECT_TRUE(fs::exists(runtime() / "config.json"));
      EXPECT_TRUE(fs::exists(runtime() / "models.json"));
      EXPECT_EQ(status.value()["config"]["state"], "verified") << status.value().dump(2);
    } else {
      EXPECT_EQ(recovered.find("tessaly_router"), std::string::npos) << recovered;
      EXPECT_EQ(recovered.find("model_catalog_json"), std::string::npos) << recovered;
      EXPECT_FALSE(fs::exists(runtime() / "config.json"));
      EXPECT_EQ(status.value()["config"]["state"], "missing") << status.value().dump(2);
    }
    if (HasFailure()) break;
  }
}

// The managed provider as the setup wrote it, rewritten into another form Codex loads: dotted keys
// under `[model_providers]`, or one inline table.
std::string provider_in_form(const std::string& text, bool inline_table) {
  const std::string header = "[model_providers.tessaly_router]\n";
  const std::size_t from = text.find(header);
  const std::string last = "refresh_interval_ms = 300000\n";
  const std::size_t to = text.find(last, from);
  if (from == std::string::npos || to == std::string::npos) return text;
  std::istringstream lines(text.substr(from, to + last.size() - from));
  std::string prefix = "tessaly_router.";
  std::vector<std::string> pairs, auth;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (line.starts_with("[")) {
      if (line.find(".auth]") != std::string::npos) prefix = "tessaly_router.auth.";
      continue;
    }
    (prefix == "tessaly_router." ? pairs : auth).push_back(line);
  }
  std::string form = "[model_providers]\n";
  if (inline_table) {
    form += "tessaly_router = { ";
    for (const auto& pair : pairs) form += pair + ", ";
    form += "auth = { ";
    for (std::size_t i = 0; i < auth.size(); ++i) form += (i ? ", " : "") + auth[i];
    form += " } }\n";
  } else {
    for (const auto& pair : pairs) form += "tessaly_router." + pair + "\n";
    for (const auto& pair : auth) form += "tessaly_router.auth." + pair + "\n";
  }
  return text.substr(0, from) + form + text.substr(to + last.size());
}

// A committed setup whose provider a formatter rewrote as dotted keys or as an inline table, then a
// setup of another service killed after its rename of config.toml, or failing its final check,
// while the CLI adds a server: the undo gives the provider back in its form, the CLI's server
// stays, and Codex loads the file.
TEST_F(TransactionsBesideTheCli, TheProviderInAnotherFormComesBackAfterAKilledOrFailedSetup) {
  if (!cli_installed()) std::cerr << "the Codex CLI is not installed: a copy of what it writes stands in\n";
  for (bool inline_table : {false, true}) {
    for (bool killed : {true, false}) {
      SCOPED_TRACE(std::string(inline_table ? "inline table" : "dotted keys") + (killed ? ", killed" : ", failed"));
      fs::remove_all(data_root());
      fs::remove_all(codex_dir());
      write_file(codex_config(), kUserConfig);
      ASSERT_NO_FATAL_FAILURE(start_service());
      DriverRun configured = setup();
      ASSERT_TRUE(configured.ok()) << configured.last.dump() << configured.err;
      ASSERT_EQ(configured.value()["success"], true) << configured.value().dump(2);
      const std::string begin = provider_in_form(read_file(codex_config()), inline_table);
      ASSERT_NE(begin, read_file(codex_config()));
      write_file(codex_config(), begin);
      const std::string form = inline_table ? "tessaly_router = { name = " : "tessaly_router.base_url = ";

      // The other service; its final check's model list lacks the model when the setup is to fail,
      // and the CLI writes while that check waits for its answer.
      FakeModelService other;
      auto lists = std::make_shared<std::atomic<int>>(0);
      other.on("GET", FakeModelService::kModelsPath, [this, lists, killed](const fakes::RecordedRequest&) {
        if (++*lists == 1 || killed) return FakeReply::json(FakeModelService::models_body({kModel}));
        EXPECT_EQ(codex_mcp_add("late"), 0);
        return FakeReply::json(FakeModelService::models_body({"alpha-model"}));
      });
      other.on("POST", FakeModelService::kResponsesPath, [](const fakes::RecordedRequest&) {
        return FakeReply::sse({FakeModelService::completed_stream(kModel)});
      });
      const std::string arguments =
          Json{{"options", {{"gateway", other.origin()}, {"model", kModel}, {"key", "sk-other-service"}}}}.dump();
      auto env = environment();
      if (killed) env["TESSALY_DRIVER_KILL_AFTER_RENAME_OF"] = "config.toml";
      ChildResult run = run_child({kDriver, "start_setup", arguments}, env, home_, std::chrono::seconds(180));
      ASSERT_FALSE(run.timed_out);
      if (killed) {
        ASSERT_EQ(run.exit_code, -1) << "not killed after the rename: " << run.out << run.err;
        ASSERT_EQ(codex_mcp_add("late"), 0);
      } else {
        ASSERT_GE(lists->load(), 2) << run.out << run.err;
      }

      DriverRun status = driver("get_system_status");
      ASSERT_TRUE(status.ok()) << status.last.dump() << status.err;
      const std::string after = read_file(codex_config());
      EXPECT_NE(after.find("[mcp_servers.late"), std::string::npos) << after;
      EXPECT_NE(after.find(form), std::string::npos) << after;
      EXPECT_NE(after.find(service_->origin()), std::string::npos) << after;
      EXPECT_EQ(after.find(other.origin()), std::string::npos) << after;
      // An inline provider table is no managed configuration the status verifies, though Codex loads it.
      if (!inline_table) {
        EXPECT_EQ(status.value()["config"]["state"], "verified") << status.value().dump(2);
      }
      if (cli_installed()) {
        ChildResult loads =
            run_child({TESSALY_E2E_CODEX, "mcp", "list"}, environment(), home_, std::chrono::seconds(120));
        EXPECT_EQ(loads.exit_code, 0) << loads.out << loads.err;
      }
      if (HasFailure()) return;
    }
  }
}

// A transaction record that cannot be read stops setup and disconnect with a failure of its own,
// naming the record and what to do, never a bare retry; nothing is changed.
TEST_F(Transactions, ADamagedRecordIsNamedAndChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  write_file(codex_config(), kUserConfig);
  write_file(runtime() / "transaction.active.json", "{\"schemaVersion\": 2, \"transactionId\": ");
  DriverRun setup_run = setup();
  ASSERT_TRUE(setup_run.ok()) << setup_run.last.dump() << setup_run.err;
  EXPECT_EQ(setup_run.value()["success"], false);
  DriverRun disconnect = driver("disconnect_router");
  ASSERT_FALSE(disconnect.ok()) << disconnect.last.dump();
  for (const Json& error : {setup_run.value()["error"], disconnect.error()}) {
    EXPECT_EQ(error["code"], "TRANSACTION_RECORD_DAMAGED") << error.dump(2);
    EXPECT_EQ(error["message"].get<std::string>().find("请重试"), std::string::npos) << error.dump(2);
    EXPECT_NE(error["message"].get<std::string>().find("导出诊断包"), std::string::npos) << error.dump(2);
    EXPECT_NE(error["technical"]["detail"].get<std::string>().find("transaction.active.json"), std::string::npos)
        << error.dump(2);
  }
  EXPECT_EQ(read_file(codex_config()), kUserConfig);
}

// The records of a setup killed after its rename of config.toml, damaged in each way that leaves
// nothing to roll back from: every operation stops with the damaged-record answer naming the
// record and what to do, the status and the repair plan say a person must look, nothing changes,
// and once the named record is moved aside a setup works again.
TEST_F(Transactions, EachKindOfDamagedSnapshotIsNamedAndChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  struct Case {
    const char* name;
    // Damages the records of the open transaction whose manifest is given.
    std::function<void(const fs::path& manifest)> damage;
  };
  auto edit_entry = [](const fs::path& manifest, const std::function<void(Json&)>& change) {
    Json m = Json::parse(read_file(manifest));
    for (Json& entry : m["files"])
      if (entry["id"] == "codex-config") change(entry);
    write_file(manifest, m.dump(2) + "\n");
  };
  const Case cases[] = {
      {"a target that is not the managed file",
       [&](const fs::path& manifest) {
         edit_entry(manifest, [&](Json& e) { e["targetPath"] = (root_ / "elsewhere/config.toml").string(); });
       }},
      {"a backup outside the snapshot folder",
       [&](const fs::path& manifest) {
         fs::copy_file(manifest.parent_path() / "codex-config.bak",
                       manifest.parent_path().parent_path() / "codex-config.bak");
         edit_entry(manifest, [](Json& e) { e["backupFile"] = "../codex-config.bak"; });
       }},
      {"a backup that fails its digest",
       [](const fs::path& manifest) {
         write_file(manifest.parent_path() / "codex-config.bak", "model = \"other\"\n");
       }},
      {"an active record that is a directory",
       [this](const fs::path&) {
         fs::remove(runtime() / "transaction.active.json");
         fs::create_directory(runtime() / "transaction.active.json");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_root());
    write_file(codex_config(), kUserConfig);
    auto env = environment();
    env["TESSALY_DRIVER_KILL_AFTER_RENAME_OF"] = "config.toml";
    ChildResult killed = run_child({kDriver, "start_setup", setup_arguments()}, env, home_, std::chrono::seconds(180));
    ASSERT_EQ(killed.exit_code, -1) << "not killed after the rename: " << killed.out << killed.err;
    const Json active = Json::parse(read_file(runtime() / "transaction.active.json"));
    c.damage(fs::path(active["manifestPath"].get<std::string>()));
    const std::string left = read_file(codex_config());

    DriverRun setup_run = setup();
    ASSERT_TRUE(setup_run.ok()) << setup_run.last.dump() << setup_run.err;
    EXPECT_EQ(setup_run.value()["success"], false);
    DriverRun disconnect = driver("disconnect_router");
    ASSERT_FALSE(disconnect.ok()) << disconnect.last.dump();
    DriverRun restore = driver("restore_codex_config");
    ASSERT_FALSE(restore.ok()) << restore.last.dump();
    for (const Json& error : {setup_run.value()["error"], disconnect.error(), restore.error()}) {
      EXPECT_EQ(error["code"], "TRANSACTION_RECORD_DAMAGED") << error.dump(2);
      EXPECT_NE(error["message"].get<std::string>().find("导出诊断包"), std::string::npos) << error.dump(2);
      EXPECT_NE(error["technical"]["detail"].get<std::string>().find("transaction.active.json 已损坏或不可信"),
                std::string::npos)
          << error.dump(2);
    }
    DriverRun status = driver("get_system_status");
    ASSERT_TRUE(status.ok()) << status.last.dump() << status.err;
    EXPECT_EQ(status.value()["config"]["state"], "rollback_failed") << status.value().dump(2);
    DriverRun plan = driver("get_repair_plan", R"({"request": {}})");
    ASSERT_TRUE(plan.ok()) << plan.last.dump() << plan.err;
    EXPECT_EQ(plan.value()["state"], "manual_required") << plan.value().dump(2);
    DriverRun diagnosis = driver("run_deep_diagnosis");
    ASSERT_TRUE(diagnosis.ok()) << diagnosis.last.dump() << diagnosis.err;
    EXPECT_NE(diagnosis.value().dump().find("TRANSACTION_RECORD_DAMAGED"), std::string::npos)
        << diagnosis.value().dump(2);
    EXPECT_EQ(read_file(codex_config()), left);
    EXPECT_TRUE(fs::exists(runtime() / "transaction.active.json")) << "the record stays";

    // As the answer advises: the record moved aside, a setup works.
    fs::rename(runtime() / "transaction.active.json", root_ / "moved-aside.json");
    DriverRun again = setup();
    ASSERT_TRUE(again.ok()) << again.last.dump() << again.err;
    EXPECT_EQ(again.value()["success"], true) << again.value().dump(2);
    fs::remove_all(root_ / "moved-aside.json");
    if (HasFailure()) break;
  }
}

// A setup that fails or is killed with no other program writing gives config.toml back byte for
// byte, and a begin killed before its snapshot copy's rename leaves no copy of the user's file.
TEST_F(Transactions, AFailedOrKilledSetupAloneGivesTheBytesBack) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  struct Case {
    const char* name;
    const char* kill_before;  // none: the final check fails instead
    const char* kill_after;
  };
  const Case cases[] = {
      {"killed after its rename", nullptr, "config.toml"},
      {"killed before the snapshot copy's rename", "codex-config.bak", nullptr},
      {"its final check failing", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_root());
    write_file(codex_config(), kUserConfig);
    auto env = environment();
    if (c.kill_before) env["TESSALY_DRIVER_KILL_BEFORE_RENAME_OF"] = c.kill_before;
    if (c.kill_after) env["TESSALY_DRIVER_KILL_AFTER_RENAME_OF"] = c.kill_after;
    // The final check's model list lacks the model: the setup fails after its writes.
    auto lists = std::make_shared<std::atomic<int>>(0);
    const bool fail_check = !c.kill_before && !c.kill_after;
    service_->on("GET", FakeModelService::kModelsPath, [lists, fail_check](const fakes::RecordedRequest&) {
      const bool first = ++*lists == 1;
      return FakeReply::json(FakeModelService::models_body(
          first || !fail_check ? std::vector<std::string>{kModel} : std::vector<std::string>{"alpha-model"}));
    });
    ChildResult run = run_child({kDriver, "start_setup", setup_arguments()}, env, home_, std::chrono::seconds(180));
    ASSERT_FALSE(run.timed_out);
    DriverRun status = driver("get_system_status");
    ASSERT_TRUE(status.ok()) << status.last.dump() << status.err;
    EXPECT_EQ(read_file(codex_config()), kUserConfig);
    EXPECT_FALSE(fs::exists(runtime() / "transaction.active.json"));
    for (const auto& entry : fs::recursive_directory_iterator(runtime() / "snapshots")) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
    if (HasFailure()) break;
  }
}

// "恢复上次设置" after the CLI added a server: the restore puts the program's entries of the
// snapshot in place of the current ones, so the CLI's server stays, and the restore back brings
// the provider back beside it.
TEST_F(TransactionsBesideTheCli, ARestoreAfterTheClisMcpAddKeepsItsServer) {
  if (!cli_installed()) std::cerr << "the Codex CLI is not installed: a copy of what it writes stands in\n";
  ASSERT_NO_FATAL_FAILURE(start_service());
  write_file(codex_config(), kUserConfig);
  DriverRun configured = setup();
  ASSERT_TRUE(configured.ok()) << configured.last.dump() << configured.err;
  ASSERT_EQ(configured.value()["success"], true) << configured.value().dump(2);
  ASSERT_EQ(codex_mcp_add("late"), 0);
  ASSERT_NE(read_file(codex_config()).find("[mcp_servers.late"), std::string::npos) << read_file(codex_config());

  DriverRun restored = driver("restore_codex_config");
  ASSERT_TRUE(restored.ok()) << restored.last.dump() << restored.err;
  const std::string after = read_file(codex_config());
  EXPECT_NE(after.find("[mcp_servers.late"), std::string::npos) << after;
  EXPECT_NE(after.find("LATE_TOKEN"), std::string::npos) << after;
  EXPECT_NE(after.find("docs-token-123"), std::string::npos) << after;
  EXPECT_EQ(after.find("tessaly_router"), std::string::npos) << after;
  EXPECT_EQ(after.find("model_catalog_json"), std::string::npos) << after;
  for (const char* name : {"config.json", "models.json", "router-key.secret"})
    EXPECT_FALSE(fs::exists(runtime() / name)) << name;

  DriverRun back = driver("restore_codex_config");
  ASSERT_TRUE(back.ok()) << back.last.dump() << back.err;
  const std::string again = read_file(codex_config());
  EXPECT_NE(again.find("[mcp_servers.late"), std::string::npos) << again;
  EXPECT_NE(again.find("[model_providers.tessaly_router]"), std::string::npos) << again;
  DriverRun status = driver("get_system_status");
  ASSERT_TRUE(status.ok()) << status.last.dump() << status.err;
  EXPECT_EQ(status.value()["config"]["state"], "verified") << status.value().dump(2);
}

// The state letter of /proc/<pid>/stat ('T' once stopped), or 0 when the process is gone.
char process_state(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// A setup that fails its final check is stopped in its rollback once the undo of config.toml and
// the other three files are done, at its record; the CLI, which read config.toml while the setup's
// entries were in it, renames its text (with a server added) then. The setup that answers as
// restored leaves no entry of the failed service in the file, which the CLI still loads.
TEST_F(TransactionsBesideTheCli, AWriteOfTheCliAfterTheRollbacksUndoIsUndoneToo) {
  if (!cli_installed()) std::cerr << "the Codex CLI is not installed: a copy of what it writes stands in\n";
  write_file(codex_config(), kUserConfig);
  ASSERT_NO_FATAL_FAILURE(start_service());
  auto lists = std::make_shared<std::atomic<int>>(0);
  auto read_during_check = std::make_shared<std::string>();
  service_->on("GET", FakeModelService::kModelsPath, [this, lists, read_during_check](const fakes::RecordedRequest&) {
    if (++*lists == 1) return FakeReply::json(FakeModelService::models_body({"alpha-model", kModel}));
    *read_during_check = read_file(codex_config());
    return FakeReply::json(FakeModelService::models_body({"alpha-model"}));
  });
  auto env = environment();
  env["TESSALY_DRIVER_STOP_AFTER_RENAME_OF"] = "transaction.last.json";
  const fs::path pid_file = root_ / "setup.pid";
  auto running = std::async(std::launch::async, [&] {
    return run_child({"/bin/sh", "-c", "\"$0\" start_setup \"$1\" & echo $! > \"$2\"; wait $!", kDriver,
                      setup_arguments(), pid_file.string()},
                     env, home_, std::chrono::seconds(180));
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int pid = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = fs::exists(pid_file) ? read_file(pid_file) : "";
    if (text.find('\n') != std::string::npos) pid = std::stoi(text);
    if (pid > 0 && process_state(pid) == 'T') break;
    if (running.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
  }
  ASSERT_GT(pid, 0);
  ASSERT_EQ(process_state(pid), 'T') << "the setup did not stop at its record";
  ASSERT_NE(read_during_check->find("tessaly_router"), std::string::npos) << *read_during_check;
  ASSERT_EQ(read_file(codex_config()), kUserConfig) << "the undo of config.toml is done";
  const fs::path temp = codex_dir() / ".tmpCliCopy";
  write_file(temp, *read_during_check + "\n[mcp_servers.late]\ncommand = \"late-mcp\"\n");
  fs::rename(temp, codex_config());
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  DriverRun run = driver_run_of(running.get());
  ASSERT_TRUE(run.ok()) << run.last.dump() << run.err;
  EXPECT_EQ(run.value()["success"], false);
  EXPECT_NE(run.value()["error"]["code"], "ROLLBACK_FAILED") << run.value().dump(2);
  const std::string after = read_file(codex_config());
  EXPECT_EQ(after.find("tessaly_router"), std::string::npos) << after;
  EXPECT_EQ(after.find("model_catalog_json"), std::string::npos) << after;
  EXPECT_NE(after.find("[mcp_servers.late]"), std::string::npos) << after;
  for (const char* name : {"config.json", "models.json", "router-key.secret"})
    EXPECT_FALSE(fs::exists(runtime() / name)) << name;
  if (cli_installed()) {
    ChildResult listed = run_child({TESSALY_E2E_CODEX, "mcp", "list"}, environment(), home_, std::chrono::seconds(120));
    EXPECT_EQ(listed.exit_code, 0) << listed.out << listed.err;
    EXPECT_NE(listed.out.find("late"), std::string::npos) << listed.out;
  }
  ASSERT_NO_FATAL_FAILURE(expect_not_blocked());
}

// A driver command run in the background with `stop_env` (a stop hook of fakes/test_stop_hooks.hpp),
// waited for until it stops there.
struct StoppedRun {
  std::future<ChildResult> running;
  int pid = -1;
  bool stopped = false;

  DriverRun resume() {
    if (pid > 0) ::kill(pid, SIGCONT);
    return driver_run_of(running.get());
  }
};

StoppedRun run_until_stopped(const std::vector<std::string>& command, const std::map<std::string, std::string>& env,
                             const fs::path& home, const fs::path& pid_file) {
  StoppedRun run;
  std::vector<std::string> argv{"/bin/sh",        "-c",          "\"$0\" \"$1\" \"$2\" & echo $! > \"$3\"; wait $!",
                                kDriver,          command.at(0), command.size() > 1 ? command[1] : "{}",
                                pid_file.string()};
  run.running = std::async(std::launch::async,
                           [argv, env, home] { return run_child(argv, env, home, std::chrono::seconds(180)); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = fs::exists(pid_file) ? read_file(pid_file) : "";
    if (text.find('\n') != std::string::npos) run.pid = std::stoi(text);
    if (run.pid > 0 && process_state(run.pid) == 'T') {
      run.stopped = true;
      break;
    }
    if (run.running.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
  }
  return run;
}

// "Save again" (the same service, model and key as the setup in use) stopped once its snapshot is
// taken, while the CLI adds a server; the setup then writes the text it read, and its final check
// fails: the rollback keeps the CLI's server.
TEST_F(TransactionsBesideTheCli, ARepeatSetupRolledBackKeepsWhatTheCliWroteAfterItsSnapshot) {
  if (!cli_installed()) std::cerr << "the Codex CLI is not installed: a copy of what it writes stands in\n";
  write_file(codex_config(), kUserConfig);
  ASSERT_NO_FATAL_FAILURE(start_service());
  DriverRun configured = setup();
  ASSERT_TRUE(configured.ok() && configured.value()["success"] == true) << configured.last.dump();
  // The repeat setup's final check finds the model gone.
  auto lists = std::make_shared<std::atomic<int>>(0);
  service_->on("GET", FakeModelService::kModelsPath, [lists](const fakes::RecordedRequest&) {
    return FakeReply::json(FakeModelService::models_body(++*lists == 1 ? std::vector<std::string>{kModel}
                                                                       : std::vector<std::string>{"alpha-model"}));
  });
  auto env = environment();
  env["TESSALY_DRIVER_STOP_AFTER_RENAME_OF"] = "codex-config.bak";
  StoppedRun run = run_until_stopped({"start_setup", setup_arguments()}, env, home_, root_ / "setup.pid");
  ASSERT_TRUE(run.stopped) << "the setup did not stop after its snapshot";
  ASSERT_EQ(codex_mcp_add("late"), 0);
  DriverRun finished = run.resume();
  ASSERT_TRUE(finished.ok()) << finished.last.dump() << finished.err;
  EXPECT_EQ(finished.value()["success"], false) << finished.value().dump(2);
  const std::string after = read_file(codex_config());
  EXPECT_NE(after.find("[mcp_servers.late"), std::string::npos) << after;
  EXPECT_NE(after.find("LATE_TOKEN"), std::string::npos) << after;
  EXPECT_NE(after.find("[model_providers.tessaly_router]"), std::string::npos) << after;
  ASSERT_NO_FATAL_FAILURE(expect_not_blocked());
}

// A user's own `model`, `model_provider` and provider, kept by the setup. The disconnect and the
// lifecycle restore are stopped once their commit wrote its record, after their clean's swap; the
// CLI then renames the text it read before (with a server added). The clean runs again on it: the
// user's lines are back, the CLI's server stays, and Codex loads the file.
TEST_F(TransactionsBesideTheCli, ACleanTakenBackByTheCliIsDoneAgainAndKeepsTheUsersLines) {
  if (!cli_installed()) std::cerr << "the Codex CLI is not installed: a copy of what it writes stands in\n";
  const std::string user = std::string("model = \"llama3\"\nmodel_provider = \"mine\"\n") + kUserConfig +
                           "\n[model_providers.mine]\nname = \"Mine\"\nbase_url = \"http://127.0.0.1:9/v1\"\n";
  ASSERT_NO_FATAL_FAILURE(start_service());
  for (const std::string command : {"disconnect_router", "run_lifecycle_action"}) {
    SCOPED_TRACE(command);
    fs::remove_all(data_root());
    fs::remove_all(codex_dir());
    write_file(codex_config(), user);
    DriverRun configured = setup();
    ASSERT_TRUE(configured.ok() && configured.value()["success"] == true) << configured.last.dump();
    const std::string managed = read_file(codex_config());
    const std::string arguments =
        command == "disconnect_router"
            ? "{}"
            : Json{{"request",
                    {{"actionId", "restore_pre_assistant_config"}, {"confirmation", "RESTORE_MANAGED_CONFIGURATION"}}}}
                  .dump();
    auto env = environment();
    env["TESSALY_DRIVER_STOP_AFTER_RENAME_OF"] = "transaction.last.json";
    StoppedRun run = run_until_stopped({command, arguments}, env, home_, root_ / (command + ".pid"));
    ASSERT_TRUE(run.stopped) << "not stopped at the commit's record";
    ASSERT_EQ(read_file(codex_config()).find("tessaly_router"), std::string::npos);
    const fs::path temp = codex_dir() / ".tmpCliCopy";
    write_file(temp, managed + "\n[mcp_servers.late]\ncommand = \"late-mcp\"\n");
    fs::rename(temp, codex_config());
    DriverRun finished = run.resume();
    ASSERT_TRUE(finished.ok()) << finished.last.dump() << finished.err;
    const std::string after = read_file(codex_config());
    EXPECT_EQ(after.find("tessaly_router"), std::string::npos) << after;
    EXPECT_NE(after.find("model = \"llama3\""), std::string::npos) << after;
    EXPECT_NE(after.find("model_provider = \"mine\""), std::string::npos) << after;
    EXPECT_NE(after.find("[mcp_servers.late]"), std::string::npos) << after;
    if (cli_installed()) {
      ChildResult loads =
          run_child({TESSALY_E2E_CODEX, "mcp", "list"}, environment(), home_, std::chrono::seconds(120));
      EXPECT_EQ(loads.exit_code, 0) << loads.out << loads.err;
    }
    ASSERT_NO_FATAL_FAILURE(expect_not_blocked());
    if (HasFailure()) break;
  }
}

// Disconnects started while `codex mcp add` runs, at offsets spread around the moment the CLI
// writes (measured once: how long the CLI takes, and how long a disconnect takes to its write), a
// bounded number of rounds: every server the CLI added is still there afterwards.
TEST_F(TransactionsBesideTheCli, DisconnectsRacingTheCliNeverLoseItsWrite) {
  if (!cli_installed()) std::cerr << "the Codex CLI is not installed: a copy of what it writes stands in\n";
  write_file(codex_config(), kUserConfig);
  ASSERT_NO_FATAL_FAILURE(start_service());
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  auto configure = [&] {
    DriverRun configured = setup();
    ASSERT_TRUE(configured.ok()) << configured.last.dump() << configured.err;
    ASSERT_EQ(configured.value()["success"], true) << configured.value().dump(2);
  };
  ASSERT_NO_FATAL_FAILURE(configure());
  auto started = Clock::now();
  ASSERT_EQ(codex_mcp_add("warmup"), 0);
  const auto cli_takes = Clock::now() - started;
  started = Clock::now();
  ASSERT_TRUE(driver("disconnect_router").ok());
  const auto disconnect_takes = Clock::now() - started;
  const auto centre = std::chrono::duration_cast<milliseconds>(cli_takes - disconnect_takes);

  constexpr int kRounds = 16;
  std::vector<std::string> added{"warmup"};
  int removed = 0, refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (read_file(codex_config()).find("tessaly_router") == std::string::npos) {
      ASSERT_NO_FATAL_FAILURE(configure());
    }
    const std::string name = "race" + std::to_string(round);
    int cli_exit = -1;
    std::thread cli([&] { cli_exit = codex_mcp_add(name); });
    // Only a spread of start times, 20 ms apart around the centre; nothing waits on it.
    std::this_thread::sleep_for(std::max(milliseconds(0), centre + milliseconds(20 * (round % 8 - 4))));
    DriverRun disconnect = driver("disconnect_router");
    cli.join();
    ASSERT_FALSE(disconnect.timed_out);
    if (disconnect.ok()) {
      removed += disconnect.value()["changed"] == true;
    } else {
      ++refused;
    }
    if (cli_exit == 0) added.push_back(name);
    const std::string config = read_file(codex_config());
    for (const std::string& server : added)
      EXPECT_NE(config.find("[mcp_servers." + server + "]"), std::string::npos) << server << " lost:\n" << config;
    EXPECT_NE(config.find("docs-token-123"), std::string::npos) << config;
    EXPECT_FALSE(fs::exists(runtime() / "transaction.active.json"));
    if (HasFailure()) break;
  }
  std::cerr << added.size() << " servers added, " << removed << " disconnects removed the provider, " << refused
            << " refused; disconnects started " << centre.count() << " ms after the CLI, +-80 ms\n";
  ASSERT_NO_FATAL_FAILURE(expect_not_blocked());
}

}  // namespace
}  // namespace tessaly::e2e
