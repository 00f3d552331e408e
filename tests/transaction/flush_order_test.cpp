// Checks the real system calls with strace: every rename over a file is preceded by an fsync of
// the renamed file's descriptor and followed by an fsync of the target's directory.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "transaction/managed_fixture.hpp"

namespace tessaly::transaction {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProbeEnv = "TESSALY_FLUSH_ORDER_PROBE";

class FlushOrderProbe : public testing::ManagedFixture {};

// The traced side: one transaction from begin to commit.
TEST_F(FlushOrderProbe, RunsOneTransaction) {
  if (std::getenv(kProbeEnv) == nullptr) GTEST_SKIP() << "run under strace by FlushOrder.EveryRenameIsFlushedBeforeAndAfter";
  seed();
  auto tx = begin();
  ASSERT_TRUE(tx.ok()) << tx.error();
  ASSERT_TRUE(tx->mark_writing().ok());
  ASSERT_TRUE(change().ok());
  ASSERT_TRUE(tx->commit("t").ok());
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

TEST(FlushOrder, EveryRenameIsFlushedBeforeAndAfter) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  testing::TempDir work;
  const fs::path log = work / "trace.log";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(kProbeEnv, "1", 1);
    const std::string out = "-o" + log.string();
    ::execl("/usr/bin/strace", "strace", "-f", "-qq", "-s", "4096", out.c_str(), "-e",
            "trace=openat,fsync,fdatasync,rename,renameat,renameat2", self.c_str(),
            "--gtest_filter=FlushOrderProbe.RunsOneTransaction", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) != 0) GTEST_SKIP() << "strace could not trace here (exit " << WEXITSTATUS(status) << ")";

  const auto calls = parse_trace(log);
  std::map<long, std::string> open_fds;  // descriptor -> path, as opened
  std::map<std::string, bool> synced;    // path -> fsynced since it was opened
  int renames = 0;
  std::string pending_dir;  // a directory whose flush must follow the last rename
  for (const auto& c : calls) {
    auto strs = quoted(c.args);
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
      EXPECT_TRUE(pending_dir.empty()) << "the previous rename's directory " << pending_dir << " was not flushed";
      EXPECT_TRUE(synced[strs[0]]) << "renamed before its content was flushed";
      pending_dir = fs::path(strs[1]).parent_path().string();
      ++renames;
    }
  }
  EXPECT_TRUE(pending_dir.empty()) << "the last rename's directory " << pending_dir << " was not flushed";
  // backups (3), manifest (3 writes), active record, summary, and the four changes but one delete.
  EXPECT_GE(renames, 10);
}

}  // namespace
}  // namespace tessaly::transaction
