// Whole-program tests of a long-lived user's history of configuration transactions, through
// tessaly-driver in a temporary HOME with the stand-in official app: sixty setups switching between
// two loopback services, then what the snapshot folder keeps and what the restores give back; and a
// status read beside a thousand crafted snapshots against the same beside ten.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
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
constexpr const char* kModel = "gpt-e2e";
// How many snapshots a commit keeps besides its own and the oldest committed one.
constexpr std::size_t kKeptOthers = 20;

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

class History : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tessaly-e2e-history-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    fs::create_directories(home_ / ".codex");
    for (auto* service : {&first_, &second_}) {
      *service = std::make_unique<FakeModelService>();
      ASSERT_GT((*service)->port(), 0);
      (*service)->on("GET", FakeModelService::kModelsPath,
                     FakeReply::json(FakeModelService::models_body({"alpha-model", kModel})));
    }
    std::vector<std::string> argv{"/bin/sh", std::string(TESSALY_SOURCE_DIR) + "/scripts/make-official-app.sh",
                                  "--replace"};
    ChildResult app = run_child(argv, home_environment(home_), home_, std::chrono::seconds(120));
    ASSERT_EQ(app.exit_code, 0) << app.err;
  }

  void TearDown() override {
    first_.reset();
    second_.reset();
    if (!HasFailure()) fs::remove_all(root_);
  }

  fs::path codex_config() const { return home_ / ".codex" / "config.toml"; }
  fs::path runtime() const { return home_ / "Library" / "Application Support" / "Tessaly" / "runtime"; }
  fs::path snapshots() const { return runtime() / "snapshots"; }

  DriverRun driver(const std::string& command, const std::string& arguments = "{}") {
    ChildResult child =
        run_child({kDriver, command, arguments}, home_environment(home_), home_, std::chrono::seconds(180));
    return driver_run_of(child);
  }

  // A setup against the first or the second service with `key`; fails the test unless it succeeds.
  void setup(bool second, const std::string& key) {
    const std::string origin = (second ? second_ : first_)->origin();
    DriverRun run =
        driver("start_setup", Json{{"options", {{"gateway", origin}, {"model", kModel}, {"key", key}}}}.dump());
    ASSERT_TRUE(run.ok()) << run.last.dump() << run.err;
    ASSERT_EQ(run.value()["success"], true) << run.value().dump(2);
  }

  std::vector<fs::path> snapshot_folders() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(snapshots())) out.push_back(entry.path());
    return out;
  }

  std::unique_ptr<FakeModelService> first_, second_;
  fs::path root_, home_;
};

std::string key_of(int setup) { return "sk-e2e-history-" + std::to_string(setup) + "-0123456789"; }

// Sixty setups, switching between two services, each with a key of its own: the snapshot folder
// ends with twenty-two snapshots and none of them holds a key the user left long ago;
// "恢复上次设置" gives back the file of the setup before the last, and the restore of the settings
// from before the program gives back the user's own bytes.
TEST_F(History, SixtySetupsKeepABoundedHistoryAndBothRestoresReachTheirTargets) {
  write_file(codex_config(), kUserConfig);
  constexpr int kSetups = 60;
  std::vector<std::string> configs;
  for (int i = 0; i < kSetups; ++i) {
    SCOPED_TRACE("setup " + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(setup(i % 2 == 1, key_of(i)));
    configs.push_back(read_file(codex_config()));
    ASSERT_NE(configs.back().find((i % 2 == 1 ? second_ : first_)->origin()), std::string::npos) << configs.back();
  }

  const std::vector<fs::path> folders = snapshot_folders();
  EXPECT_EQ(folders.size(), kKeptOthers + 2);
  // Each snapshot holds the key of the setup before its own: the newest twenty-one hold those of
  // the setups from the 38th on; the oldest one was taken before any key.
  const int oldest_kept_key = kSetups - static_cast<int>(kKeptOthers) - 2;
  std::vector<std::string> old_keys_kept;
  for (const fs::path& folder : folders) {
    for (const auto& file : fs::directory_iterator(folder)) {
      const std::string bytes = read_file(file.path());
      for (int i = 0; i < oldest_kept_key; ++i) {
        if (bytes.find(key_of(i)) != std::string::npos) old_keys_kept.push_back(file.path().string());
      }
    }
  }
  EXPECT_EQ(old_keys_kept, std::vector<std::string>{});

  DriverRun restored = driver("restore_codex_config");
  ASSERT_TRUE(restored.ok()) << restored.last.dump() << restored.err;
  EXPECT_EQ(read_file(codex_config()), configs[kSetups - 2]);
  EXPECT_EQ(read_file(runtime() / "router-key.secret"), key_of(kSetups - 2));
  EXPECT_LE(snapshot_folders().size(), kKeptOthers + 2);

  DriverRun lifecycle =
      driver("run_lifecycle_action",
             Json{{"request",
                   {{"actionId", "restore_pre_assistant_config"}, {"confirmation", "RESTORE_MANAGED_CONFIGURATION"}}}}
                 .dump());
  ASSERT_TRUE(lifecycle.ok()) << lifecycle.last.dump() << lifecycle.err;
  EXPECT_EQ(lifecycle.value()["status"], "completed") << lifecycle.value().dump(2);
  EXPECT_EQ(read_file(codex_config()), kUserConfig);
}

// The bytes a status read reads, from a shell that waits for the driver: its own reads and the
// driver's, which the kernel adds to it when it reaps the driver.
struct StatusRead {
  Json status;
  long long bytes_read = -1;
};

// A status read beside 1 000 committed snapshots reads what the same read beside 10 reads, and
// answers the same.
TEST_F(History, AStatusReadBesideAThousandSnapshotsReadsWhatOneBesideTenReads) {
  write_file(codex_config(), kUserConfig);
  ASSERT_NO_FATAL_FAILURE(setup(false, key_of(0)));
  const Json last = Json::parse(read_file(runtime() / "transaction.last.json"));
  const fs::path source = fs::path(last["manifestPath"].get<std::string>()).parent_path();
  const Json manifest = Json::parse(read_file(source / "manifest.json"));
  // Copies of the committed snapshot as older transactions of their own, as a version without the
  // bound on the history leaves them.
  int copies = 0;
  auto fill = [&](std::size_t count) {
    while (snapshot_folders().size() < count) {
      const std::string id = "crafted-" + std::to_string(copies);
      fs::copy(source, snapshots() / id);
      Json m = manifest;
      m["transactionId"] = id;
      m["createdOrder"] = std::to_string(1000000000000000000LL + copies);
      write_file(snapshots() / id / "manifest.json", m.dump(2));
      ++copies;
    }
  };
  auto read_status = [&]() {
    ChildResult child =
        run_child({"/bin/sh", "-c", "\"$0\" get_system_status >\"$1\" && sed -n 's/^rchar: //p' /proc/$$/io", kDriver,
                   (root_ / "status.out").string()},
                  home_environment(home_), home_, std::chrono::seconds(180));
    EXPECT_EQ(child.exit_code, 0) << child.err;
    StatusRead read;
    read.bytes_read = std::atoll(child.out.c_str());
    Json answer = Json::parse(read_file(root_ / "status.out"), nullptr, false);
    EXPECT_TRUE(!answer.is_discarded() && answer.value("ok", false)) << read_file(root_ / "status.out");
    if (!answer.is_discarded()) read.status = answer["value"];
    return read;
  };

  fill(10);
  const StatusRead few = read_status();
  fill(1000);
  ASSERT_EQ(snapshot_folders().size(), 1000u);
  const StatusRead many = read_status();
  EXPECT_EQ(many.status, few.status);
  EXPECT_EQ(many.status["config"]["backupAvailable"], true) << many.status.dump(2);
  ASSERT_GT(few.bytes_read, 0);
  // 990 more manifests of 10 kB each would be 10 MB.
  EXPECT_LT(many.bytes_read, few.bytes_read + 16 * 1024) << few.bytes_read;

  // The restore goes back to the setup's own snapshot, not to a copy.
  DriverRun restored = driver("restore_codex_config");
  ASSERT_TRUE(restored.ok()) << restored.last.dump() << restored.err;
  EXPECT_EQ(restored.value()["restoredFrom"], last["manifestPath"]) << restored.value().dump(2);
  EXPECT_EQ(read_file(codex_config()), kUserConfig);
  EXPECT_EQ(snapshot_folders().size(), kKeptOthers + 2) << "the restore's commit takes the history down";
}

}  // namespace
}  // namespace tessaly::e2e
