/*
 * Polls /proc every 10 ms for the pid's entry. A pid without an entry returns true at once; false
 * means the entry outlasted the deadline.
 */
#include "fakes/process_checks.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace tessaly::fakes {

bool gone_and_reaped(int pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  const std::string entry = "/proc/" + std::to_string(pid);
  while (std::filesystem::exists(entry)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tessaly::fakes
