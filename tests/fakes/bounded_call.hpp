#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace tessaly::fakes {

// Runs `body` in a child process (fork) and waits for it up to `deadline`: its answer, or none when
// it did not end in time (the child is then killed). A reader that blocks fails a test this way
// instead of hanging it.
std::optional<bool> call_within(const std::function<bool()>& body,
                                std::chrono::seconds deadline = std::chrono::seconds(60));

}  // namespace tessaly::fakes
