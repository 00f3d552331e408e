#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessaly::fakes {

// Puts HOME, USERPROFILE and PATH back as they were, so the cases also run in one process.
class SavedEnvironment {
 public:
  SavedEnvironment();
  ~SavedEnvironment();
  SavedEnvironment(const SavedEnvironment&) = delete;
  SavedEnvironment& operator=(const SavedEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tessaly::fakes
