// A transaction run in a child process is killed with SIGKILL before each of its file-system
// calls in turn; the parent then recovers and finds the four managed files exactly as they were
// before or as committed, bytes and permission bits, never a mixture, and no temporary file left
// once the next transaction begins.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>

#include <gtest/gtest.h>

#include "transaction/managed_fixture.hpp"
#include "transaction/recovery.hpp"

namespace tessaly::transaction {
namespace {

namespace fs = std::filesystem;

enum class Ending { commit, rollback };

class CrashSafety : public testing::ManagedFixture, public ::testing::WithParamInterface<Ending> {
 protected:
  // Runs the whole transaction in a child killed before its `kill_at`-th changing call.
  // Returns true when the child was killed, false when it ran to the end.
  bool run_child(int kill_at) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int calls = 0;
      files::ScopedFaultHook hook([&](files::FsOp op, const fs::path&) {
        if (op != files::FsOp::read && op != files::FsOp::list && ++calls == kill_at) ::raise(SIGKILL);
        return 0;
      });
      auto tx = begin("tx-" + std::to_string(kill_at));
      if (!tx || !tx->mark_writing() || !change()) ::_exit(3);
      core::Status ended = GetParam() == Ending::commit ? tx->commit("2024-05-01T10:00:09Z")
                                                        : tx->rollback("2024-05-01T10:00:09Z", "failed");
      ::_exit(ended ? 0 : 4);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return false;
  }
};

TEST_P(CrashSafety, KilledAtEveryStepRecoversToBeforeOrCommitted) {
  seed();
  const auto before = states();
  ASSERT_TRUE(change().ok());
  const auto committed = states();
  ASSERT_NE(before, committed);

  int killed = 0, to_before = 0, to_committed = 0;
  for (int kill_at = 1;; ++kill_at) {
    SCOPED_TRACE("killed before changing call " + std::to_string(kill_at));
    fs::remove_all(dir_.path() / "home");
    seed();
    if (!run_child(kill_at)) break;
    ++killed;

    auto recovered = recover_interrupted(root(), files_, "2024-05-01T11:00:00Z");
    ASSERT_TRUE(recovered.ok()) << recovered.error();
    EXPECT_FALSE(fs::exists(root() / "transaction.active.json"));
    const fs::path home = dir_.path() / "home";
    // A recovery that finished the transaction took what its killed writes left; the next begin
    // takes what a begin killed before its active record left.
    if (recovered->has_value()) {
      EXPECT_EQ(testing::temp_files_under(home), std::vector<std::string>{});
    }
    {
      auto next = begin("tx-next");
      ASSERT_TRUE(next.ok()) << next.error();
      EXPECT_EQ(testing::temp_files_under(home), std::vector<std::string>{});
    }
    ASSERT_TRUE(recover_interrupted(root(), files_, "2024-05-01T11:00:01Z").ok());
    const auto after = states();
    if (after == before) {
      ++to_before;
    } else {
      ++to_committed;
      EXPECT_EQ(GetParam(), Ending::commit) << "a rollback never ends committed";
      ASSERT_EQ(after, committed) << "neither the state before nor the committed one";
    }
  }
  // Every point from the first call of begin to the last call of commit or rollback.
  EXPECT_GT(killed, 40);
  if (GetParam() == Ending::commit) {
    EXPECT_GT(to_committed, 0);
  }
  std::cout << "[ kill points ] " << (GetParam() == Ending::commit ? "commit" : "rollback") << ": " << killed << " ("
            << to_before << " recovered to before, " << to_committed << " to committed)\n";
  RecordProperty("kill_points", killed);
}

INSTANTIATE_TEST_SUITE_P(Endings, CrashSafety, ::testing::Values(Ending::commit, Ending::rollback),
                         [](const auto& info) { return info.param == Ending::commit ? "Commit" : "Rollback"; });

}  // namespace
}  // namespace tessaly::transaction
