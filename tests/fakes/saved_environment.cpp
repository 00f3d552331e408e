/*
 * Copies three variables on construction and restores them on destruction. An empty optional marks
 * one that was unset, so it is unset again, not left empty.
 */
#include "fakes/saved_environment.hpp"

#include <cstdlib>

namespace tessaly::fakes {

SavedEnvironment::SavedEnvironment() {
  for (const char* name : {"HOME", "USERPROFILE", "PATH"}) {
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
}

SavedEnvironment::~SavedEnvironment() {
  for (const auto& [name, value] : saved_) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
}

}  // namespace tessaly::fakes
