/*
 * Passes this process's sanitizer options on to children and scales memory bounds by the build's
 * sanitizer, chosen at compile time. keep_sanitizer_options fills the map first; the SIGBUS
 * variant then edits what it finds there.
 */
#include "fakes/sanitizer_environment.hpp"

#include <cstdlib>

namespace tessaly::fakes {

void keep_sanitizer_options(std::map<std::string, std::string>& env) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* value = std::getenv(name); value && !env.count(name)) env.emplace(name, value);
}

void keep_sanitizer_options_letting_sigbus_through(std::map<std::string, std::string>& env) {
  keep_sanitizer_options(env);
  // Appended last because a later option overrides an earlier one: "abort_on_error=1" becomes
  // "abort_on_error=1:handle_sigbus=0".
  for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"})
    if (auto found = env.find(name); found != env.end())
      found->second += (found->second.empty() ? "" : ":") + std::string("handle_sigbus=0");
}

std::string asan_options_without_leak_check() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return (asan && *asan ? std::string(asan) + ":" : std::string()) + "detect_leaks=0";
}

double resident_bytes_per_byte() {
#if defined(__SANITIZE_ADDRESS__)
  return 1.125;
#else
  return 1.0;
#endif
}

bool peak_memory_is_meaningful() {
#if defined(__SANITIZE_THREAD__)
  return false;
#else
  return true;
#endif
}

}  // namespace tessaly::fakes
