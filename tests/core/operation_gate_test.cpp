#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/operation_gate.hpp"

namespace tessaly::core {
namespace {

TEST(OperationGate, RefusalNamesTheHolderAndTheSameNameIsRefusedToo) {
  auto held = operation_gate::try_begin("configure_codex");
  ASSERT_TRUE(held.ok());
  for (const char* other : {"disconnect_router", "configure_codex"}) {
    auto refused = operation_gate::try_begin(other);
    ASSERT_FALSE(refused.ok()) << other;
    EXPECT_EQ(refused.error(), "OPERATION_BUSY: configure_codex") << other;
  }
}

TEST(OperationGate, ReleaseFreesTheGateAndTokensCountUp) {
  std::uint64_t first = 0;
  {
    auto guard = operation_gate::try_begin("restart_chatgpt");
    ASSERT_TRUE(guard.ok());
    first = guard->token();
    EXPECT_NE(first, 0u);
  }  // destruction releases
  auto next = operation_gate::try_begin("disconnect_router");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->token(), first + 1);
  next->release();
  EXPECT_FALSE(next->held());
  EXPECT_TRUE(operation_gate::try_begin("repair_execute").ok());
}

TEST(OperationGate, StaleOrRepeatedReleaseLeavesTheCurrentHolderAlone) {
  auto first = operation_gate::try_begin("account_import");
  ASSERT_TRUE(first.ok());
  std::uint64_t stale_token = first->token();
  first->release();
  first->release();  // second release: nothing to do

  auto current = operation_gate::try_begin("platform_login");
  ASSERT_TRUE(current.ok());
  OperationGuard stale(stale_token);
  stale.release();
  OperationGuard never_granted(current->token() + 100);
  never_granted.release();

  auto refused = operation_gate::try_begin("platform_register");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "OPERATION_BUSY: platform_login");
}

TEST(OperationGate, MovedGuardReleasesOnceAndAssignmentReleasesTheOldOne) {
  auto granted = operation_gate::try_begin("appearance_apply");
  ASSERT_TRUE(granted.ok());
  OperationGuard owner = std::move(granted).value();
  OperationGuard moved(std::move(owner));
  EXPECT_FALSE(owner.held());  // NOLINT(bugprone-use-after-move)
  owner.release();             // the moved-from guard frees nothing
  EXPECT_FALSE(operation_gate::try_begin("appearance_import").ok());

  moved = OperationGuard();  // assigning over a held guard releases it
  EXPECT_TRUE(operation_gate::try_begin("appearance_import").ok());
}

TEST(OperationGate, RacingThreadsNeverHoldItTogether) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> grants{0};
  std::atomic<bool> go{false};
  std::mutex tokens_mutex;
  std::multiset<std::uint64_t> tokens;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        auto guard = operation_gate::try_begin(t % 2 ? "configure_codex" : "disconnect_router");
        if (!guard.ok()) {
          EXPECT_EQ(guard.error().rfind("OPERATION_BUSY: ", 0), 0u);
          continue;
        }
        ++grants;
        {
          std::lock_guard lock(tokens_mutex);
          tokens.insert(guard->token());
        }
        if (inside.fetch_add(1) != 0) ++overlaps;
        std::this_thread::yield();
        inside.fetch_sub(1);
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(grants.load(), 0);
  EXPECT_EQ(std::set<std::uint64_t>(tokens.begin(), tokens.end()).size(), tokens.size()) << "a token was granted twice";
  EXPECT_TRUE(operation_gate::try_begin("lifecycle_action").ok());
}

}  // namespace
}  // namespace tessaly::core
