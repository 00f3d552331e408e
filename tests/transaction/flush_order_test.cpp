// Checks the real system calls with strace: every rename over a file is preceded by an fsync of
// the renamed file's descriptor and followed by an fsync of the target's directory, and every
// unlink is followed by an fsync of its directory.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "fakes/sanitizer_environment.hpp"

#include "transaction/managed_fixture.hpp"

namespace tessaly::transaction {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProbeEnv = "TESSALY_FLUSH_ORDER_PROBE";
// Opened (and missing) by the probe once the transaction is done: the calls after it are the
// test's own clean-up.
constexpr const char* kEndMark = "/nonexistent/flush-order-end";
// Opened (and missing) by the probe as it starts, before any fixture: the calls before it are the
// loader's and the run-time's own (ThreadSanitizer creates and unlinks a file in TMPDIR).
constexpr const char* kStartMark = "/nonexistent/flush-order-start";
[[maybe_unused]] const bool kStartMarked = std::getenv(kProbeEnv) != nullptr && ::open(kStartMark, O_RDONLY) == -1;

class FlushOrderProbe : public testing::ManagedFixture {};

// The traced side: one transaction from begin to commit.
TEST_F(FlushOrderProbe, RunsOneTransaction) {
  if (std::getenv(kProbeEnv) == nullptr)
    GTEST_SKIP() << "run under strace by FlushOrder.EveryRenameIsFlushedBeforeAndAfter";
  seed();
  auto tx = begin();
  ASSERT_TRUE(tx.ok()) << tx.error();
  ASSERT_TRUE(tx->mark_writing().ok());
  ASSERT_TRUE(change().ok());
  ASSERT_TRUE(tx->commit("t").ok());
  EXPECT_EQ(::open(kEndMark, O_RDONLY), -1);
}

struct Call {
  std::string name;
  std::string args;
  long result = -1;
};

std::vector<Call> parse_trace(const fs::path& log) {
  static const std::regex line_re(R"(^\d+\s+(\w+)\((.*)\)\s+=\s+(-?\d+).*$)");
  std::vector<Call> calls;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, line_re)) calls.push_back({m[1], m[2], std::stol(m[3])});
  }
  return calls;
}

std::vector<std::string> quoted(const std::string& args) {
  static const std::regex str_re(R"re("((?:[^"\\]|\\.)*)")re");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(args.begin(), args.end(), str_re); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// Runs strace on `args` with the log in `log`; the exit status, or -1 when it did not exit.
int run_strace(const fs::path& log, const std::vector<std::string>& args, bool probe) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (probe) ::setenv(kProbeEnv, "1", 1);
    ::setenv("ASAN_OPTIONS", fakes::asan_options_without_leak_check().c_str(), 1);
    std::vector<std::string> all = {"strace", "-f",
                                    "-qq",    "-s",
                                    "4096",   "-o" + log.string(),
                                    "-e",     "trace=openat,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv("/usr/bin/strace", argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FlushOrder, EveryRenameIsFlushedBeforeAndAfter) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  testing::TempDir work;
  const fs::path log = work / "trace.log";
  // Only strace's own inability to trace (no ptrace in this container) may skip.
  if (int e = run_strace(work / "true.log", {"/bin/true"}, false); e != 0)
    GTEST_SKIP() << "strace cannot trace here (exit " << e << ")";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  int status = run_strace(log, {self, "--gtest_filter=FlushOrderProbe.RunsOneTransaction"}, true);
  ASSERT_EQ(status, 0) << "the traced transaction failed";

  const auto calls = parse_trace(log);
  std::map<long, std::string> open_fds;  // descriptor -> path, as opened
  std::map<std::string, bool> synced;    // path -> fsynced since it was opened
  int renames = 0;
  int unlinks = 0;
  std::string pending_dir;  // a directory whose flush must follow the last rename or unlink
  bool started = false;
  for (const auto& c : calls) {
    auto strs = quoted(c.args);
    if (!started) {
      started = c.name == "openat" && !strs.empty() && strs[0] == kStartMark;
      continue;
    }
    if (c.name == "openat" && !strs.empty() && strs[0] == kEndMark) break;
    if (c.name == "openat" && c.result >= 0 && !strs.empty()) {
      open_fds[c.result] = strs[0];
      synced[strs[0]] = false;
    } else if ((c.name == "fsync" || c.name == "fdatasync") && c.result == 0) {
      long fd = std::stol(c.args);
      const std::string& path = open_fds[fd];
      synced[path] = true;
      if (path == pending_dir) pending_dir.clear();
    } else if (c.name.starts_with("rename") && c.result == 0 && strs.size() == 2) {
      SCOPED_TRACE(strs[0] + " -> " + strs[1]);
      EXPECT_TRUE(pending_dir.empty()) << "the previous change's directory " << pending_dir << " was not flushed";
      EXPECT_TRUE(synced[strs[0]]) << "renamed before its content was flushed";
      pending_dir = fs::path(strs[1]).parent_path().string();
      ++renames;
    } else if (c.name.starts_with("unlink") && c.result == 0 && !strs.empty() &&
               fs::path(strs.back()).parent_path().string() == pending_dir && strs.back().ends_with(".tmp")) {
      // The file a swap of names replaced, under the temporary name: part of that change.
      continue;
    } else if (c.name.starts_with("unlink") && c.result == 0 && !strs.empty()) {
      SCOPED_TRACE("unlink " + strs.back());
      EXPECT_TRUE(pending_dir.empty()) << "the previous change's directory " << pending_dir << " was not flushed";
      pending_dir = fs::path(strs.back()).parent_path().string();
      ++unlinks;
    }
  }
  ASSERT_TRUE(started) << "the probe's start is not in the trace";
  EXPECT_TRUE(pending_dir.empty()) << "the last change's directory " << pending_dir << " was not flushed";
  // backups (3), manifest (3 writes), active record, summary, and the four changes but one delete.
  EXPECT_GE(renames, 10);
  // config.json and the active record.
  EXPECT_GE(unlinks, 2);
}

}  // namespace
}  // namespace tessaly::transaction
