#include "app/blocking_pool.hpp"

#include <algorithm>

namespace tessaly::app {

BlockingPool::BlockingPool(std::chrono::milliseconds idle_time) : idle_time_(idle_time) {}

BlockingPool::~BlockingPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
  std::lock_guard lock(mutex_);
  join_finished();
}

void BlockingPool::join_finished() {
  for (auto& t : finished_) t.join();
  finished_.clear();
}

std::size_t BlockingPool::thread_count() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

bool BlockingPool::submit(std::function<void()> task) noexcept {
  try {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    join_finished();
    queue_.push_back(std::move(task));
    // Idle threads each take one queued task; start another whenever the queue outgrows them.
    if (queue_.size() > idle_) {
      try {
        threads_.emplace_back([this] { work(); });
        ++idle_;  // counts as idle until it takes its first task
      } catch (...) {
        if (threads_.empty()) {
          queue_.pop_back();
          return false;
        }
      }
    }
  } catch (...) {
    return false;
  }
  wake_.notify_one();
  return true;
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    bool woken = wake_.wait_for(lock, idle_time_, [this] { return stopping_ || !queue_.empty(); });
    if (!woken) {
      // Idle too long: hand this thread's handle over to be joined and end.
      auto self = std::find_if(threads_.begin(), threads_.end(),
                               [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
      if (self != threads_.end()) {
        --idle_;
        finished_.push_back(std::move(*self));
        threads_.erase(self);
        return;
      }
      continue;  // the destructor has taken the handles: stay until it says stop
    }
    --idle_;
    if (queue_.empty()) return;  // stopping and nothing left
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {}
    task = nullptr;
    lock.lock();
    ++idle_;
  }
}

}  // namespace tessaly::app
