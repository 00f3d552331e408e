#pragma once

#include <map>
#include <string>

namespace tessaly::fakes {

// Adds the sanitizer run-time options of this test process (ASAN_OPTIONS, UBSAN_OPTIONS,
// LSAN_OPTIONS, TSAN_OPTIONS) to an environment built by hand for a child, unless it sets them
// itself, so that a sanitizer build checks the children as it checks the test.
void keep_sanitizer_options(std::map<std::string, std::string>& env);

// Adds this process's sanitizer options to `env` as keep_sanitizer_options does, with the sanitizers'
// handler of SIGBUS off: for a child that is meant to die of it (the loader mapping a library cut
// short), whose death is the result under test and no finding.
void keep_sanitizer_options_letting_sigbus_through(std::map<std::string, std::string>& env);

// This process's ASAN_OPTIONS with the leak check off, for a child run under a tracer (strace),
// where LeakSanitizer cannot work; the other checks of a sanitizer build still run.
std::string asan_options_without_leak_check();

// Bounds on peak memory in a sanitizer build. AddressSanitizer keeps a byte of shadow memory for
// each eight bytes written: resident_bytes_per_byte() is 1.125 there, 1 in a build without
// sanitizers. ThreadSanitizer keeps two for each byte, and keeps them for ranges the program has
// moved away from (mremap), so that a peak says little about the code: peak_memory_is_meaningful()
// is false there.
double resident_bytes_per_byte();
bool peak_memory_is_meaningful();

}  // namespace tessaly::fakes
