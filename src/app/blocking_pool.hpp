#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaly::app {

// Threads for blocking command work. A thread is started when a task arrives and none is idle, up
// to `max_threads`; beyond that tasks wait in order. Threads stay until the pool is destroyed.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads);
  ~BlockingPool();  // runs what is queued, then joins every thread
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `task`. False when the pool is shutting down or no thread could be started; the task
  // is then dropped unrun. A task must not throw (one that does is stopped at the thread's edge).
  bool submit(std::function<void()> task) noexcept;

 private:
  void work();

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tessaly::app
