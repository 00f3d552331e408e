// Benchmark of the masking of a service's echoed key: a failed answer whose JSON error message
// (1 MB and 10 MB) repeats the key, the same size without the key, and a full-width key, each taken
// through http_error as a failed request's body, and through redact_secret alone; and of the marker
// step: an error code of "token=" 80 000 times (480 kB) and 1.6 million times (9.6 MB), through
// http_error and then the marker step as a failure text meets them, and through the marker step alone. Every case runs
// in a child of its own, so its peak resident memory is its own: the line shows the median time, the peak of the whole
// case and the peak of building its input alone (the masking's share is the rest).
//   bench-secret-masking [runs]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/redaction.hpp"
#include "router/service_errors.hpp"

using namespace tessaly;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kKey = "sk-proj-Qm3x_T9vLr2Wn8Kd-5HfJ1gAe6UoQ0iErZpYc4Bs7NtXw";
// Full-width letters, digits and hyphens, as a user with a full-width input method types them.
constexpr const char* kWideKey =
    "\xEF\xBD\x93\xEF\xBD\x8B\xEF\xBC\x8D\xEF\xBD\x90\xEF\xBD\x92\xEF\xBD\x8F\xEF\xBD\x8A\xEF\xBC\x8D"
    "\xEF\xBC\xB1\xEF\xBD\x8D\xEF\xBC\x93\xEF\xBD\x98\xEF\xBC\x97\xEF\xBD\x96\xEF\xBC\xAC\xEF\xBD\x92"
    "\xEF\xBC\x92\xEF\xBC\xB7\xEF\xBD\x8E\xEF\xBC\x98";

struct Case {
  const char* name;
  std::size_t bytes;
  std::string key;
  std::string unit;  // repeated to fill the message (or the code)
  enum Path { http_error, redact_secret, code_then_markers, markers } path;
};

std::string message_of(const Case& c) {
  std::string message = "Incorrect API key provided: ";
  while (message.size() + c.unit.size() <= c.bytes) message += c.unit;
  message.resize(c.bytes, '.');
  return message;
}

std::string repeated(const Case& c) {
  std::string text;
  while (text.size() + c.unit.size() <= c.bytes) text += c.unit;
  return text;
}

// The failed answer's body as the service sends it: {"error":{"message":…,"type":…}}, or with the
// repeated unit as its code.
std::string body_of(const Case& c) {
  if (c.path == Case::code_then_markers)
    return core::Json{{"error", {{"message", "bad key"}, {"code", repeated(c)}}}}.dump();
  return core::Json{{"error", {{"message", message_of(c)}, {"type", "invalid_request_error"}}}}.dump();
}

std::string input_of(const Case& c) {
  switch (c.path) {
    case Case::http_error:
    case Case::code_then_markers: return body_of(c);
    case Case::redact_secret: return message_of(c);
    case Case::markers: return repeated(c);
  }
  return {};
}

long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

volatile std::size_t sink = 0;

// Runs `work` in a child and hands back its printed result: median milliseconds and peak KiB.
struct Measured {
  double ms = -1;
  long peak = -1;
};

Measured in_child(const std::function<Measured()>& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const Measured m = work();
    (void)!::write(pipe_fds[1], &m, sizeof m);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  Measured m;
  if (::read(pipe_fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) m = {};
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string key = kKey;
  const std::string wide = kWideKey;
  const std::vector<Case> cases = {
      {"1 MB echo", 1'000'000, key, key + " ", Case::http_error},
      {"10 MB echo", 10'000'000, key, key + " ", Case::http_error},
      {"10 MB echo, glued", 10'000'000, key, key, Case::http_error},
      {"10 MB, no key", 10'000'000, key, "lorem ipsum dolor sit amet ", Case::http_error},
      {"10 MB wide echo", 10'000'000, wide, wide + "\xE3\x80\x82", Case::http_error},
      // Every reading held: line breaks, percent escapes and JSON escapes.
      {"10 MB encoded echoes", 10'000'000, key,
       "sk-proj-Qm3x_T9vLr2Wn8Kd-5HfJ1gAe6UoQ0iErZpYc4Bs7NtXw\nsk%2Dproj%2DQm3x_T9vLr2Wn8Kd%"
       "2D5HfJ1gAe6UoQ0iErZpYc4Bs7NtXw "
       "sk-proj\\/Qm3x ",
       Case::http_error},
      {"10 MB redact_secret", 10'000'000, key, key + " ", Case::redact_secret},
      {"480 kB token= code", 480'000, key, "token=", Case::code_then_markers},
      {"9.6 MB token= code", 9'600'000, key, "token=", Case::code_then_markers},
      {"480 kB token= markers", 480'000, key, "token=", Case::markers},
      {"9.6 MB token= markers", 9'600'000, key, "token=", Case::markers},
  };
  for (const Case& c : cases) {
    const Measured input = in_child([&] {
      const std::string text = input_of(c);
      sink = sink + text.size();
      return Measured{0, peak_kib()};
    });
    const Measured whole = in_child([&] {
      const std::string text = input_of(c);
      std::vector<double> times;
      for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        switch (c.path) {
          case Case::http_error:
          case Case::code_then_markers: {
            const std::string failure = router::http_error(
                "GET /models", "http://127.0.0.1:9/v1",
                router::RequestFailure::from_status(c.path == Case::http_error ? 400 : 401, text), c.key);
            sink = sink + (c.path == Case::http_error ? failure : core::friendly_error(failure)).size();
            break;
          }
          case Case::redact_secret: sink = sink + core::redact_secret(text, c.key).size(); break;
          case Case::markers: sink = sink + core::friendly_error(text).size(); break;
        }
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      std::nth_element(times.begin(), times.begin() + runs / 2, times.end());
      return Measured{times[runs / 2], peak_kib()};
    });
    if (whole.peak < 0) {
      std::printf("%-22s  failed\n", c.name);
      return 1;
    }
    std::printf("%-22s  %9.1f ms  peak %8.1f MiB  (input alone %7.1f MiB, masking %7.1f MiB)  median of %d\n", c.name,
                whole.ms, whole.peak / 1024.0, input.peak / 1024.0, (whole.peak - input.peak) / 1024.0, runs);
  }
  return 0;
}
