#pragma once

// Runs a whole program for a whole-program test: its own environment (nothing inherited but the
// sanitizer options), its own working directory and process group, stdin on /dev/null, both outputs
// captured, and a time-out after which the whole group is killed.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tessaly::e2e {

struct ChildResult {
  int exit_code = -1;  // -1 when it did not exit normally
  bool timed_out = false;
  std::string out;
  std::string err;
};

ChildResult run_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      const std::filesystem::path& cwd, std::chrono::seconds timeout);

// The environment of a program that runs in `home` alone: PATH inherited, HOME and the XDG data and
// configuration folders inside `home`, a UTF-8 locale.
std::map<std::string, std::string> home_environment(const std::filesystem::path& home);

}  // namespace tessaly::e2e
