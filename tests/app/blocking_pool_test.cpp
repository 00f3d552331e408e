/*
 * Checks that the idle threads of a BlockingPool end and that a task submitted afterwards still
 * runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/blocking_pool.hpp"

namespace tessaly::app {
namespace {

TEST(BlockingPool, IdleThreadsEndAndLaterTasksStillRun) {
  BlockingPool pool(std::chrono::milliseconds(20));
  // The second round begins with no threads left, so submit has to start one. The 30-second limits
  // are far above the 20 ms idle time.
  for (int round = 0; round < 2; ++round) {
    std::promise<void> ran;
    ASSERT_TRUE(pool.submit([&] { ran.set_value(); }));
    ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pool.thread_count() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(pool.thread_count(), 0u) << "round " << round;
  }
}

}  // namespace
}  // namespace tessaly::app
