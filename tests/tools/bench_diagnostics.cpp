// Benchmark of one export (the second redaction, the secret gate over every entry, the archive,
// the save with its checks) with the recent-log buffer full, in one of two fixtures: "long", 32
// worst-case lines (long runs of matches that the tolerant expressions must each inspect, and near
// misses of the strict ones), or "short", 100 000 lines of one character, where the cost per line
// shows. In the same run the same entry bytes go through `zip -9` (the process included), as the
// yardstick: the export should take at most twice as long. Exits 1 when it does not.
//   bench-diagnostics [runs] [long|short]

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/recent_log.hpp"
#include "status/diagnostics_archive.hpp"
#include "status/diagnostics_bundle.hpp"

namespace {

std::size_t buffered_bytes() {
  std::size_t total = 0;
  for (const auto& entry : tessaly::core::recent_log_entries()) total += entry.size() + 1;
  return total;
}

void fill_with_long_lines() {
  using tessaly::core::LogBuffer;
  const std::string piece =
      "Bearer [redacted] token=[redacted] \"api_key\": \"[redacted]\" access-key: [redacted] "
      "http://gw.example/p@q /homework/x /Usersx sk-short ghp_short xoxb-1 ";
  std::string line = "[INFO] ";
  while (line.size() + piece.size() < LogBuffer::kMaxLineBytes) line += piece;
  while (tessaly::core::recent_log_entries().size() < 2 ||
         buffered_bytes() + LogBuffer::kMaxLineBytes + 1 <= LogBuffer::kMaxTotalBytes)
    tessaly::core::record_log(line);
}

void fill_with_short_lines() {
  for (int i = 0; i < 100000; ++i) tessaly::core::record_log(std::string(1, static_cast<char>('a' + i % 26)));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessaly;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const char* fixture = argc > 2 ? argv[2] : "long";
  if (std::strcmp(fixture, "long") == 0) {
    fill_with_long_lines();
  } else if (std::strcmp(fixture, "short") == 0) {
    fill_with_short_lines();
  } else {
    std::fprintf(stderr, "unknown fixture %s (long or short)\n", fixture);
    return 2;
  }
  std::size_t log_bytes = 0;
  for (const auto& entry : core::recent_log_entries()) log_bytes += entry.size() + 1;

  status::BundleInputs in;
  in.status.overall = "ready";
  in.status.platform = "Linux";
  in.status.architecture = "x86_64";
  in.status.app = {"installed", true, "ChatGPT", "1.0.0", "ChatGPT.app", true, "macos-signed-bundle"};
  in.status.router = {"responses_verified", true, "模型请求已验证", "http://127.0.0.1:11434/v1", "m", true,
                      std::nullopt};
  in.status.config = {"verified", true, "", "user", true, std::nullopt};
  in.version = "bench";
  in.timestamp = "2024-01-01T00:00:00Z";

  char folder_template[] = "/tmp/bench-diagnostics-XXXXXX";
  if (::mkdtemp(folder_template) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path folder(folder_template);
  // The same bytes as the bundle's two large entries, for zip.
  {
    std::ofstream(folder / "recent.log", std::ios::binary) << status::recent_log_text();
    std::ofstream(folder / "status.json", std::ios::binary) << status::diagnostic_status_json(in, "TY-BENCH").dump(2);
  }
  auto zip_once = [&]() -> bool {
    std::filesystem::remove(folder / "bundle.zip");
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(folder.c_str()) != 0) ::_exit(127);
      ::execlp("zip", "zip", "-9", "-q", "-X", "bundle.zip", "recent.log", "status.json", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> millis, zip_millis;
  std::size_t archive = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto bundle = status::build_bundle(in);
    if (!bundle.ok()) {
      std::fprintf(stderr, "build_bundle failed: %s\n", bundle.error().c_str());
      return 1;
    }
    if (auto saved = status::save_bundle(*bundle, folder / "Downloads"); !saved.ok()) {
      std::fprintf(stderr, "save_bundle failed: %s\n", saved.error().c_str());
      return 1;
    }
    auto end = std::chrono::steady_clock::now();
    archive = bundle->byte_length;
    millis.push_back(std::chrono::duration<double, std::milli>(end - start).count());

    // Interleaved, so both see the same load.
    start = std::chrono::steady_clock::now();
    if (!zip_once()) {
      std::fprintf(stderr, "zip -9 failed (is zip installed?)\n");
      return 1;
    }
    end = std::chrono::steady_clock::now();
    zip_millis.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  const auto zipped = std::filesystem::file_size(folder / "bundle.zip");
  std::filesystem::remove_all(folder);

  const double export_ms = median(millis), zip_ms = median(zip_millis);
  std::sort(millis.begin(), millis.end());
  std::printf("recent log (%s lines): %zu bytes in %zu lines\n", fixture, log_bytes, core::recent_log_entries().size());
  std::printf("one export: median %.1f ms, min %.1f ms, max %.1f ms over %d runs; archive %zu bytes\n", export_ms,
              millis.front(), millis.back(), runs, archive);
  std::printf("zip -9 of the same entries: median %.1f ms; archive %ju bytes\n", zip_ms,
              static_cast<std::uintmax_t>(zipped));
  const double ratio = export_ms / zip_ms;
  std::printf("export / zip -9: %.2f (target at most 2.00): %s\n", ratio, ratio <= 2.0 ? "met" : "NOT met");
  return ratio <= 2.0 ? 0 : 1;
}
