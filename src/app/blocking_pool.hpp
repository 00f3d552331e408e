#pragma once

// The threads on which the bodies of blocking commands run.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaly::app {

// Threads for blocking command work. A task never waits for another to finish: one that arrives
// while no thread is idle gets a new thread. A thread left idle for `idle_time` ends.
class BlockingPool {
 public:
  explicit BlockingPool(std::chrono::milliseconds idle_time = std::chrono::seconds(10));
  ~BlockingPool();  // runs what is queued, then joins every thread
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `task`. False when the pool is shutting down or no thread could be started; the task
  // is then dropped unrun. A task must not throw (one that does is stopped at the thread's edge).
  // When the system refuses a new thread, the task waits for one that is running.
  bool submit(std::function<void()> task) noexcept;

  std::size_t thread_count();

 private:
  void work();
  void join_finished();  // with mutex_ held by the caller

  const std::chrono::milliseconds idle_time_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread> finished_;  // retired threads, joined by the next submit or the destructor
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tessaly::app
