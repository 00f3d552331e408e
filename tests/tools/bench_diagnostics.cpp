// Benchmark of one bundle build (the second redaction, the secret gate over every entry, the
// archive) with the recent-log buffer full of worst-case lines: long runs of matches that the
// tolerant expressions must each inspect, and near misses of the strict ones.
//   bench-diagnostics [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/recent_log.hpp"
#include "status/diagnostics_bundle.hpp"

int main(int argc, char** argv) {
  using namespace tessaly;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;

  const std::string piece =
      "Bearer [redacted] token=[redacted] \"api_key\": \"[redacted]\" access-key: [redacted] "
      "http://gw.example/p@q /homework/x /Usersx sk-short ghp_short xoxb-1 ";
  std::string line = "[INFO] ";
  while (line.size() + piece.size() < core::LogBuffer::kMaxLineBytes) line += piece;
  while (core::recent_log_entries().size() < 2 || [] {
    std::size_t total = 0;
    for (const auto& entry : core::recent_log_entries()) total += entry.size() + 1;
    return total + core::LogBuffer::kMaxLineBytes + 1 <= core::LogBuffer::kMaxTotalBytes;
  }())
    core::record_log(line);
  std::size_t log_bytes = 0;
  for (const auto& entry : core::recent_log_entries()) log_bytes += entry.size() + 1;

  status::BundleInputs in;
  in.status.overall = "ready";
  in.status.platform = "Linux";
  in.status.architecture = "x86_64";
  in.status.app = {"installed", true, "ChatGPT", "1.0.0", "ChatGPT.app", true, "macos-signed-bundle"};
  in.status.router = {"responses_verified", true, "模型请求已验证", "http://127.0.0.1:11434/v1", "m", true, std::nullopt};
  in.status.config = {"verified", true, "", "user", true, std::nullopt};
  in.version = "bench";
  in.timestamp = "2024-01-01T00:00:00Z";

  std::vector<double> millis;
  std::size_t archive = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto bundle = status::build_bundle(in);
    auto end = std::chrono::steady_clock::now();
    if (!bundle.ok()) {
      std::fprintf(stderr, "build_bundle failed: %s\n", bundle.error().c_str());
      return 1;
    }
    archive = bundle->byte_length;
    millis.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(millis.begin(), millis.end());
  std::printf("recent log: %zu bytes in %zu lines\n", log_bytes, core::recent_log_entries().size());
  std::printf("one bundle: median %.1f ms, min %.1f ms, max %.1f ms over %d runs\n", millis[millis.size() / 2],
              millis.front(), millis.back(), runs);
  std::printf("archive: %zu bytes\n", archive);
  return 0;
}
