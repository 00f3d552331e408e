// Benchmark helper: `reads` system status reads in this one process (as the window makes them), in
// the environment's HOME. Prints the wall time of each read in milliseconds, one line each, the
// first read first. Exits 1 when a read fails.
//   bench-status-read [reads]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "status/status_collection.hpp"

int main(int argc, char** argv) {
  const int reads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  for (int i = 0; i < reads; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto status = tessaly::status::collect_system_status();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (!status.ok()) {
      std::fprintf(stderr, "status read failed: %s\n", status.error().c_str());
      return 1;
    }
    std::printf("%.3f\n", took.count());
  }
  return 0;
}
