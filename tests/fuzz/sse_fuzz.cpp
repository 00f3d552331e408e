// The Responses event-stream reader: the outcome does not depend on how the body arrives in
// pieces, and success needs a completed response naming the model. The first byte sets the
// piece sizes; the rest is the body.

#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "router/router_client.hpp"

using namespace tessaly;

namespace {

constexpr std::string_view kModel = "gpt-5-codex";

core::Status read_in_pieces(std::string_view body, std::uint8_t seed) {
  std::size_t at = 0;
  std::uint32_t state = seed * 2654435761u + 1;
  return router::read_responses_stream(
      [&](char* buffer, std::size_t capacity) -> core::Result<std::size_t> {
        if (at == body.size()) return std::size_t{0};
        std::size_t n = capacity;
        if (seed != 0) {
          state = state * 1103515245u + 12345u;
          n = std::min<std::size_t>(capacity, 1 + (state >> 16) % 64);
        }
        n = std::min(n, body.size() - at);
        std::copy_n(body.data() + at, n, buffer);
        at += n;
        return n;
      },
      kModel);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputReader reader(data, size);
  const std::uint8_t seed = reader.byte();
  const std::string_view body = reader.rest();

  const auto whole = read_in_pieces(body, 0);
  const auto pieces = read_in_pieces(body, seed | 1);
  FUZZ_CHECK(whole.ok() == pieces.ok(), fuzz::printable(body));
  if (!whole.ok()) {
    FUZZ_CHECK(whole.error() == pieces.error(), whole.error() + " / " + pieces.error());
    return 0;
  }
  FUZZ_CHECK(body.find("completed") != std::string_view::npos && body.find(kModel) != std::string_view::npos,
             fuzz::printable(body));
  return 0;
}
