#pragma once

// Stand-ins of the official app for tests that start, find and stop it.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/process_checks.hpp"
#include "fakes/saved_environment.hpp"
#include "fakes/test_files.hpp"
#include "official_app/official_app.hpp"
#include "official_app/official_app_control.hpp"
#include "platform/process_launcher.hpp"

namespace tessaly::fakes {

// A temporary HOME and system Applications folder; stand-in apps from scripts/make-official-app.sh
// with executable names unique to the test. `xdg-open` on PATH records its arguments.
class OfficialAppStandIns : public ::testing::Test {
 protected:
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  static bool running(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    std::getline(stat, all);
    auto close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z';
  }

  void SetUp() override {
    char tmpl[] = "/tmp/tessaly-control-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    system_ = root_ / "Applications";
    bin_ = root_ / "bin";
    for (const auto& d : {home_, system_, bin_}) std::filesystem::create_directories(d);
    setenv("HOME", home_.c_str(), 1);
    unsetenv("USERPROFILE");
    official_app::set_system_applications_dir(system_);
    tool("xdg-open", "");
    const char* path = std::getenv("PATH");
    setenv("PATH", (bin_.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

    std::mt19937 rng(std::random_device{}());
    unique_ = std::to_string(100000 + rng() % 900000);
    name_ = "Cdx" + unique_;
  }

  void TearDown() override {
    official_app::set_app_control_timings({});
    official_app::set_system_applications_dir(std::nullopt);
    for (const auto& dir : record_dirs_) recorded(dir);
    for (int pid : seen_) {
      ::kill(pid, SIGTERM);
      EXPECT_TRUE(gone_and_reaped(pid)) << "stand-in " << pid << " still there";
    }
    for (int pid : namesakes_) {
      ::kill(-pid, SIGKILL);  // its group: the program and its sleep
      EXPECT_TRUE(gone_and_reaped(pid)) << "namesake " << pid << " still there";
    }
    std::filesystem::remove_all(root_);
  }

  void tool(const std::string& name, const std::string& then) {
    std::filesystem::path p = bin_ / name;
    std::ofstream(p) << "#!/bin/sh\n{ printf '%s\\n' \"$@\"; echo ---; } >> " << (root_ / (name + ".log")).string()
                     << "\n"
                     << then;
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  std::vector<std::string> tool_log(const std::string& name) { return lines(read_file(root_ / (name + ".log"))); }

  // Makes a bundle (by default ChatGPT.app in the user's Applications, executable name_).
  std::filesystem::path make_app(std::vector<std::string> args, const std::filesystem::path& dir = {}) {
    std::filesystem::path target = dir.empty() ? home_ / "Applications" : dir;
    std::vector<std::string> argv{std::string(TESSALY_SOURCE_DIR) + "/scripts/make-official-app.sh", "--dir",
                                  target.string(), "--executable", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::RunOutcome run = platform::run_and_wait("/bin/sh", argv);
    EXPECT_EQ(run.exit_code, 0) << run.error;
    std::string name = "ChatGPT";
    std::filesystem::path records;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--name") name = args[i + 1];
      if (args[i] == "--record-dir") records = args[i + 1];
    }
    bundles_.push_back(target / (name + ".app"));
    record_dirs_.insert(records.empty() ? bundles_.back() / "Contents/Resources/launches" : records);
    return bundles_.back();
  }

  // pid -> arguments of every start the stand-in recorded.
  std::map<int, std::vector<std::string>> launches(const std::filesystem::path& bundle) {
    return recorded(bundle / "Contents/Resources/launches");
  }
  std::map<int, std::vector<std::string>> recorded(const std::filesystem::path& records) {
    std::map<int, std::vector<std::string>> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(records, ec))
      if (e.path().extension() == ".args") out[std::stoi(e.path().stem().string())] = lines(read_file(e.path()));
    for (const auto& entry : out) seen_.insert(entry.first);
    return out;
  }
  std::map<int, std::vector<std::string>> wait_for_launches(const std::filesystem::path& bundle, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (launches(bundle).size() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return launches(bundle);
  }

  // Starts the app, checks that its process is the one process of `app` found, stops it and checks
  // that it was asked to quit and has gone.
  void launch_find_and_stop(const std::filesystem::path& bundle, const official_app::DesktopAppInfo& app) {
    EXPECT_TRUE(official_app::launch_official_app_inner().ok());
    auto started = wait_for_launches(bundle, 1);
    EXPECT_EQ(started.size(), 1u);
    if (started.empty()) return;
    const int pid = started.begin()->first;
    EXPECT_EQ(official_app::app_processes(app), std::vector<int>{pid});
    core::Status stopped = official_app::stop_official_app(app);
    EXPECT_TRUE(stopped.ok()) << stopped.error();
    EXPECT_TRUE(asked_to_quit(bundle, pid));
    EXPECT_TRUE(gone_and_reaped(pid));
  }

  // The stand-in's note that `pid` was asked to quit (SIGTERM, SIGINT or SIGHUP).
  static bool asked_to_quit(const std::filesystem::path& bundle, int pid) {
    return std::filesystem::exists(bundle / "Contents/Resources/launches" / (std::to_string(pid) + ".term"));
  }

  // A program of the user's outside every bundle with the app's executable name, started in a
  // session of its own. On SIGTERM it notes the signal in its log and quits 8 s later (as a program
  // that saves its work does), or, with `ignores_term`, goes on running.
  struct Namesake {
    int pid;
    std::filesystem::path log;
    std::string signals() const { return read_file(log); }
  };
  Namesake start_namesake(bool ignores_term) {
    std::filesystem::path dir = root_ / (ignores_term ? "elsewhere-stubborn" : "elsewhere-slow");
    std::filesystem::create_directories(dir);
    std::filesystem::path program = dir / name_, log = dir / "signals.log";
    std::ofstream(program) << "#!/bin/sh\ntrap 'echo TERM >>" << log.string()
                           << (ignores_term ? "" : "; sleep 8; exit 0") << "' TERM\nwhile :; do sleep 1; done\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    platform::StartOutcome started = platform::start_detached(program.string(), {}, platform::ChildStreams::Null);
    EXPECT_TRUE(started.started()) << started.error;
    namesakes_.push_back(started.pid);
    // Running the program (not the launcher's child before its exec), under the app's name.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read_file("/proc/" + std::to_string(started.pid) + "/comm") != name_ + "\n" &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read_file("/proc/" + std::to_string(started.pid) + "/comm"), name_ + "\n");
    return {started.pid, log};
  }

  SavedEnvironment environment_;
  std::filesystem::path root_, home_, system_, bin_;
  std::string unique_, name_;
  std::vector<std::filesystem::path> bundles_;
  std::set<std::filesystem::path> record_dirs_;
  std::set<int> seen_;  // every stand-in seen running, ended in TearDown
  std::vector<int> namesakes_;
};

}  // namespace tessaly::fakes
