/*
 * Overrides the gallery endpoint and one theme timing from the environment; an unset variable
 * leaves its setting alone.
 */
#include "test_appearance_hooks.hpp"

#include <chrono>
#include <cstdlib>

#include "appearance/gallery_client.hpp"
#include "appearance/theme_apply.hpp"

namespace tessaly::testing {

void install_test_appearance_hooks() {
  if (const char* base = std::getenv("TESSALY_DRIVER_GALLERY_API_BASE")) {
    const char* ca = std::getenv("TESSALY_DRIVER_GALLERY_CA_FILE");
    appearance::set_gallery_endpoint({base, ca != nullptr ? ca : ""});
  }
  if (const char* wait = std::getenv("TESSALY_DRIVER_THEME_WAIT_MS")) {
    // Starts from the current timings so that only target_wait changes; text without a leading
    // number becomes 0 ms.
    auto timings = appearance::apply_timings();
    timings.target_wait = std::chrono::milliseconds(std::strtoll(wait, nullptr, 10));
    appearance::set_apply_timings(timings);
  }
}

}  // namespace tessaly::testing
