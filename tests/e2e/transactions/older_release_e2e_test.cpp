// Whole-program tests, through tessaly-driver in a temporary HOME, of what the restores give back
// and answer: the lifecycle restore over a data folder as an older release left it (the user's
// provider and its selection taken, the first snapshot holding the original), and a restore that
// another program takes back right after its commit, its renames ordered by a tracer (ptrace) that
// holds the driver at the exit of each rename.

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "e2e/support/child_process.hpp"
#include "e2e/support/driver_run.hpp"
#include "fakes/fake_model_service.hpp"
#include "fakes/sanitizer_environment.hpp"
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
constexpr const char* kCodex = TESSALY_E2E_CODEX;
constexpr const char* kKey = "sk-e2e-older-key+/=0123456789";
constexpr const char* kModel = "gpt-e2e";

DriverRun parse_run(int exit_code, std::string out, std::string err) {
  return driver_run_of(ChildResult{exit_code, false, std::move(out), std::move(err)});
}

// The top-level part of a TOML text: what comes before its first table header.
std::string top_level(const std::string& text) {
  if (text.starts_with("[")) return "";
  const auto at = text.find("\n[");
  return at == std::string::npos ? text : text.substr(0, at + 1);
}

class OlderRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outside /tmp, where the Codex CLI keeps its helper binaries.
    fs::create_directories(TESSALY_E2E_WORK);
    std::string tmpl = (fs::path(TESSALY_E2E_WORK) / "tessaly-e2e-older-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    fs::create_directories(codex_dir());
  }
  void TearDown() override {
    service_.reset();
    if (!HasFailure()) fs::remove_all(root_);
  }

  fs::path codex_dir() const { return home_ / ".codex"; }
  fs::path codex_config() const { return codex_dir() / "config.toml"; }
  fs::path runtime() const { return home_ / "Library" / "Application Support" / "Tessaly" / "runtime"; }
  std::map<std::string, std::string> environment() const { return home_environment(home_); }

  DriverRun driver(const std::string& command, const std::string& arguments = "{}") {
    ChildResult child = run_child({kDriver, command, arguments}, environment(), home_, std::chrono::seconds(180));
    return parse_run(child.exit_code, child.out, child.err);
  }
  DriverRun lifecycle_restore() {
    return driver(
        "run_lifecycle_action",
        Json{{"request",
              {{"actionId", "restore_pre_assistant_config"}, {"confirmation", "RESTORE_MANAGED_CONFIGURATION"}}}}
            .dump());
  }

  // The real Codex CLI reads config.toml; skipped where it is not installed.
  void codex_loads_the_file() {
    if (::access(kCodex, X_OK) != 0) {
      std::cerr << "the Codex CLI is not installed: whether it loads the file is not checked\n";
      return;
    }
    auto env = environment();
    env["CODEX_HOME"] = codex_dir().string();
    ChildResult loads = run_child({kCodex, "mcp", "list"}, env, home_, std::chrono::seconds(120));
    EXPECT_EQ(loads.exit_code, 0) << read_file(codex_config()) << loads.out << loads.err;
  }

  // The model service and the stand-in official app a setup needs.
  void start_service() {
    service_ = std::make_unique<FakeModelService>();
    ASSERT_GT(service_->port(), 0);
    service_->on("GET", FakeModelService::kModelsPath,
                 FakeReply::json(FakeModelService::models_body({"alpha-model", kModel})));
    ChildResult app =
        run_child({"/bin/sh", std::string(TESSALY_SOURCE_DIR) + "/scripts/make-official-app.sh", "--replace"},
                  environment(), home_, std::chrono::seconds(120));
    ASSERT_EQ(app.exit_code, 0) << app.err;
  }
  std::string setup_arguments() const {
    return Json{{"options", {{"gateway", service_->origin()}, {"model", kModel}, {"key", kKey}}}}.dump();
  }

  // The driver run under a tracer: `after_rename` is called with the last path component of the new
  // name at the exit of each rename that succeeded, while the thread that made it is held there.
  DriverRun traced_driver(const std::string& command, const std::function<void(const std::string&)>& after_rename);

  std::unique_ptr<FakeModelService> service_;
  fs::path root_, home_;
};

// The kernel's answer to PTRACE_GET_SYSCALL_INFO (struct ptrace_syscall_info), as far as it is read.
struct SyscallInfo {
  std::uint8_t op;
  std::uint8_t pad[3];
  std::uint32_t arch;
  std::uint64_t instruction_pointer;
  std::uint64_t stack_pointer;
  union {
    struct {
      std::uint64_t nr;
      std::uint64_t args[6];
    } entry;
    struct {
      std::int64_t rval;
      std::uint8_t is_error;
    } exit;
  };
};
constexpr std::uint8_t kSyscallEntry = 1;
constexpr std::uint8_t kSyscallExit = 2;

// The argument of a rename-family call that holds the new name; -1 for any other call.
int new_name_argument(std::uint64_t nr) {
#ifdef SYS_rename
  if (nr == SYS_rename) return 1;
#endif
  if (nr == SYS_renameat || nr == SYS_renameat2) return 3;
  return -1;
}

// A NUL-terminated string of a stopped tracee.
std::string tracee_string(pid_t tid, std::uint64_t address) {
  const int fd = ::open(("/proc/" + std::to_string(tid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buffer[4096];
  const ssize_t got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(address));
  ::close(fd);
  if (got <= 0) return "";
  return std::string(buffer, ::strnlen(buffer, static_cast<std::size_t>(got)));
}

DriverRun OlderRelease::traced_driver(const std::string& command,
                                      const std::function<void(const std::string&)>& after_rename) {
  auto env = environment();
  fakes::keep_sanitizer_options(env);
  if (env.contains("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = fakes::asan_options_without_leak_check();
  std::vector<std::string> strings{kDriver, command, "{}"};
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  const fs::path out_path = root_ / "traced.out", err_path = root_ / "traced.err";
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_TRUE(out >= 0 && err >= 0 && in >= 0);
  const std::string cwd = home_.string();

  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  ::close(in);
  EXPECT_GT(pid, 0);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGSTOP);
  const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL;
  EXPECT_EQ(::ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(options)), 0) << std::strerror(errno);
  ::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);

  std::map<pid_t, std::string> renaming;  // a thread inside a rename: the new name's last component
  int exit_code = -1;
  for (;;) {
    const pid_t tid = ::waitpid(-1, &status, __WALL);
    if (tid < 0) break;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      renaming.erase(tid);
      if (tid == pid) exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    int deliver = 0;
    const int signal = WSTOPSIG(status);
    if (signal == (SIGTRAP | 0x80)) {
      SyscallInfo info{};
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, tid, reinterpret_cast<void*>(sizeof info), &info) > 0) {
        if (info.op == kSyscallEntry) {
          if (const int arg = new_name_argument(info.entry.nr); arg >= 0)
            renaming[tid] = fs::path(tracee_string(tid, info.entry.args[arg])).filename().string();
        } else if (info.op == kSyscallExit) {
          if (auto it = renaming.find(tid); it != renaming.end()) {
            const std::string name = it->second;
            renaming.erase(it);
            if (!info.exit.is_error) after_rename(name);
          }
        }
      }
    } else if (signal != SIGTRAP && signal != SIGSTOP) {
      deliver = signal;  // a signal of the program's own
    }
    ::ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
  return parse_run(exit_code, read_file(out_path), read_file(err_path));
}

// A user's file that selects a provider of their own; an older release's setup replaced its
// `model` and `model_provider` with the program's and removed the provider's table, and kept no
// record of the lines (its install state has no field for them); its snapshot, the first and only
// one, holds the original. The lifecycle restore gives back the table and the selection, the file
// means what it meant, and Codex loads it.
TEST_F(OlderRelease, TheLifecycleRestoreGivesBackTheSelectionAndTheTableAnOlderSetupTook) {
  const std::string user =
      "model = \"qwen3:8b\"\n"
      "model_provider = \"local_ollama\"\n"
      "approval_policy = \"on-request\"\n"
      "\n"
      "[profiles.review]\n"
      "model = \"o3\"\n"
      "\n"
      "# my local server\n"
      "[model_providers.local_ollama]\n"
      "name = \"My Ollama\"\n"
      "base_url = \"http://127.0.0.1:11434/v1\"\n";
  const std::string older_setup =
      "model = \"gpt-older\"\n"
      "model_provider = \"tessaly_router\"\n"
      "approval_policy = \"on-request\"\n"
      "\n"
      "[profiles.review]\n"
      "model = \"o3\"\n"
      "\n"
      "[model_providers.tessaly_router]\n"
      "name = \"Tessaly Router\"\n"
      "base_url = \"http://127.0.0.1:9/v1\"\n"
      "wire_api = \"responses\"\n";

  // The data folder as the older release left it: its setup's committed snapshot, its summary and
  // its install state; no key (its service took none), no model catalog.
  const fs::path snapshot = runtime() / "snapshots" / "tx-older";
  fs::create_directories(snapshot);
  for (fs::path dir = snapshot; dir != home_; dir = dir.parent_path())
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  write_file(snapshot / "codex-config.bak", user);
  fs::permissions(snapshot / "codex-config.bak", fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  const auto absent = [](const char* id, const fs::path& target) {
    return Json{{"id", id}, {"targetPath", target.string()}, {"existed", false}};
  };
  const Json manifest = {{"schemaVersion", 2},
                         {"transactionId", "tx-older"},
                         {"operation", "configure"},
                         {"createdAt", "2024-05-01T10:00:00Z"},
                         {"appVersion", "0.9.12"},
                         {"status", "committed"},
                         {"files",
                          {{{"id", "codex-config"},
                            {"targetPath", codex_config().string()},
                            {"existed", true},
                            {"backupFile", "codex-config.bak"},
                            {"sha256", core::sha256_hex(user)}},
                           absent("runtime-state", runtime() / "config.json"),
                           absent("model-catalog", runtime() / "models.json"),
                           absent("router-secret", runtime() / "router-key.secret")}},
                         {"completedAt", "2024-05-01T10:00:01Z"}};
  write_file(snapshot / "manifest.json", manifest.dump(2) + "\n");
  write_file(runtime() / "transaction.last.json", Json{{"schemaVersion", 2},
                                                       {"transactionId", "tx-older"},
                                                       {"operation", "configure"},
                                                       {"status", "committed"},
                                                       {"manifestPath", (snapshot / "manifest.json").string()},
                                                       {"completedAt", "2024-05-01T10:00:01Z"}}
                                                          .dump(2) +
                                                      "\n");
  write_file(runtime() / "config.json", Json{{"version", "0.9.12"},
                                             {"providerId", "tessaly_router"},
                                             {"providerDisplayName", "Tessaly Router"},
                                             {"model", "gpt-older"},
                                             {"gatewayBaseUrl", "http://127.0.0.1:9/v1"},
                                             {"tokenMode", "none"},
                                             {"wireApi", "responses"},
                                             {"availableModels", {"gpt-older"}},
                                             {"transactionId", "tx-older"},
                                             {"installedAt", "1714557600"}}
                                                .dump(2) +
                                            "\n");
  write_file(codex_config(), older_setup);
  ASSERT_NO_FATAL_FAILURE(codex_loads_the_file());

  DriverRun restore = lifecycle_restore();
  ASSERT_TRUE(restore.ok()) << restore.last.dump() << restore.err;
  EXPECT_EQ(restore.value()["status"], "completed") << restore.value().dump(2);
  const std::string after = read_file(codex_config());
  EXPECT_EQ(after.find("tessaly_router"), std::string::npos) << after;
  EXPECT_EQ(after.find("gpt-older"), std::string::npos) << after;
  const std::string top = top_level(after);
  EXPECT_NE(top.find("model = \"qwen3:8b\"\n"), std::string::npos) << after;
  EXPECT_NE(top.find("model_provider = \"local_ollama\"\n"), std::string::npos) << after;
  EXPECT_NE(top.find("approval_policy = \"on-request\"\n"), std::string::npos) << after;
  EXPECT_NE(
      after.find("[model_providers.local_ollama]\nname = \"My Ollama\"\nbase_url = \"http://127.0.0.1:11434/v1\"\n"),
      std::string::npos)
      << after;
  EXPECT_NE(after.find("[profiles.review]\nmodel = \"o3\"\n"), std::string::npos) << after;
  ASSERT_NO_FATAL_FAILURE(codex_loads_the_file());

  DriverRun lifecycle = driver("get_lifecycle_status");
  ASSERT_TRUE(lifecycle.ok()) << lifecycle.last.dump() << lifecycle.err;
  EXPECT_EQ(lifecycle.value()["managedConfigPresent"], false) << lifecycle.value().dump(2);
}

// After a setup, another program that read config.toml before the restore renames that text (with a
// server of its own added) over it right after the restore's commit, and again after each of the
// restore's edits that take it out, four times in a row. The restore is undone whole: it says that
// another program put the settings back and offers the restore again, the four files are the one
// state from before it, the repair plan offers the restore and not the removal of the entries, and
// the restore once the other program is done restores.
TEST_F(OlderRelease, ARestoreTakenBackAfterItsCommitSaysSoAndIsOfferedAgain) {
  const std::string user = "approval_policy = \"on-request\"\n\n[mcp_servers.docs]\ncommand = \"docs-mcp\"\n";
  write_file(codex_config(), user);
  ASSERT_NO_FATAL_FAILURE(start_service());
  DriverRun configured = driver("start_setup", setup_arguments());
  ASSERT_TRUE(configured.ok() && configured.value()["success"] == true) << configured.last.dump() << configured.err;
  std::map<fs::path, std::string> before;
  for (const fs::path& file : {runtime() / "config.json", runtime() / "models.json", runtime() / "router-key.secret"})
    before[file] = read_file(file);
  const std::string taken_back = read_file(codex_config()) + "\n[mcp_servers.late]\ncommand = \"late-mcp\"\n";

  bool committed = false;
  int renames = 0;
  std::vector<std::string> seen;
  DriverRun restore = traced_driver("restore_codex_config", [&](const std::string& name) {
    seen.push_back(name);
    if (name == "transaction.last.json") committed = true;
    const bool after_record = name == "transaction.last.json" && renames == 0;
    const bool after_edit = committed && name == "config.toml";
    if (!committed || renames >= 4 || !(after_record || after_edit)) return;
    ++renames;
    const fs::path temp = codex_dir() / ".peer.tmp";
    write_file(temp, taken_back);
    fs::rename(temp, codex_config());
  });
  std::string order;
  for (const auto& name : seen) order += name + " ";
  ASSERT_EQ(renames, 4) << "renames seen: " << order << restore.err;

  ASSERT_FALSE(restore.ok()) << restore.last.dump() << restore.err;
  const Json& error = restore.error();
  EXPECT_EQ(error["code"], "RESTORE_TAKEN_BACK") << error.dump(2);
  EXPECT_EQ(error["recoverable"], true) << error.dump(2);
  EXPECT_EQ(error["suggestedAction"], "restore_config") << error.dump(2);
  // One state: the other program's text, beside the install state, catalog and key it goes with.
  const std::string now = read_file(codex_config());
  EXPECT_NE(now.find("[model_providers.tessaly_router]"), std::string::npos) << now;
  EXPECT_NE(now.find("[mcp_servers.late]"), std::string::npos) << now;
  for (const auto& [file, bytes] : before) EXPECT_EQ(read_file(file), bytes) << file;
  EXPECT_FALSE(fs::exists(runtime() / "transaction.active.json"));
  ASSERT_NO_FATAL_FAILURE(codex_loads_the_file());

  DriverRun status = driver("get_system_status");
  ASSERT_TRUE(status.ok()) << status.last.dump() << status.err;
  EXPECT_NE(status.value()["overall"], "blocked") << status.value().dump(2);
  EXPECT_NE(status.value()["config"]["state"], "stale") << status.value().dump(2);
  EXPECT_NE(status.value()["config"]["state"], "rollback_failed") << status.value().dump(2);
  DriverRun plan = driver("get_repair_plan", Json{{"request", {{"errorCode", "RESTORE_TAKEN_BACK"}}}}.dump());
  ASSERT_TRUE(plan.ok()) << plan.last.dump() << plan.err;
  ASSERT_TRUE(plan.value()["action"].is_object()) << plan.value().dump(2);
  EXPECT_EQ(plan.value()["action"]["id"], "restore_configuration") << plan.value().dump(2);
  EXPECT_EQ(plan.value().dump().find("remove_stale_config"), std::string::npos) << plan.value().dump(2);

  DriverRun again = driver("restore_codex_config");
  ASSERT_TRUE(again.ok()) << again.last.dump() << again.err;
  const std::string restored = read_file(codex_config());
  EXPECT_EQ(restored.find("tessaly_router"), std::string::npos) << restored;
  EXPECT_NE(restored.find("[mcp_servers.late]"), std::string::npos) << restored;
  EXPECT_NE(restored.find("[mcp_servers.docs]"), std::string::npos) << restored;
  for (const auto& [file, bytes] : before) EXPECT_FALSE(fs::exists(file)) << file;
  ASSERT_NO_FATAL_FAILURE(codex_loads_the_file());
}

}  // namespace
}  // namespace tessaly::e2e
