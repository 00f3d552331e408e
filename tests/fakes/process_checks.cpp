#include "fakes/process_checks.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace tessaly::fakes {

bool gone_and_reaped(int pid) {
  for (int i = 0; i < 1000; ++i) {
    if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace tessaly::fakes
