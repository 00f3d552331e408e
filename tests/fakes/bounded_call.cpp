/*
 * Forks, lets the child run the body, and polls for its exit every 10 ms; the answer travels back
 * as the exit status.
 */
#include "bounded_call.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace tessaly::fakes {

std::optional<bool> call_within(const std::function<bool()>& body, std::chrono::seconds deadline) {
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  // _exit skips the atexit handlers and stdio flushing inherited from the parent, which would
  // otherwise run twice.
  if (child == 0) ::_exit(body() ? 0 : 1);
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    // A child ended by a signal counts as false, not as no answer.
    if (done == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0 || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return std::nullopt;
}

}  // namespace tessaly::fakes
