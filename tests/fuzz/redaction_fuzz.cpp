// Redaction: each step applied to its own output changes nothing, and a secret planted behind a
// marker never survives; the sent key, in ASCII or full-width letters, planted between the two
// texts never survives its masking, which keeps valid UTF-8 valid; nor does a password behind a user
// name that holds an "@". The input is a marker choice,
// a text before the secret and, after a 0x01 byte, a text after it.

#include <array>
#include <string>

#include "core/redaction.hpp"
#include "core/utf8_lossy.hpp"
#include "fuzz_check.hpp"

using namespace tessaly;

namespace {

// A secret that the input cannot hold by chance: letters and digits from a hash of the input.
std::string secret_for(std::string_view input) {
  std::uint64_t h = 1469598103934665603ULL;
  for (char c : input) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out = "Zq";
  for (int i = 0; i < 14; ++i) {
    out.push_back(kChars[h % kChars.size()]);
    h = h * 6364136223846793005ULL + 1442695040888963407ULL;
  }
  return out;
}

// The same letters and digits as full-width characters (U+FF10 to U+FF5A), three bytes each.
std::string full_width(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    const unsigned code = 0xFF00 + static_cast<unsigned char>(c) - 0x20;
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

bool valid_utf8(std::string_view text) { return core::utf8_lossy(text) == text; }

struct Plant {
  std::string_view marker;
  std::string_view end;  // what follows the secret; "" for the end of the text
  bool full;             // the full redaction must mask it too (the marker step always must)
};

// The marker step masks behind its three markers anywhere; the full redaction behind a key name
// or the word Bearer at a word boundary (the text before gets a space), in its own forms.
constexpr std::array<Plant, 18> kPlants{{
    {"Bearer ", " ", true},
    {"bearer ", "", true},
    {"BEARER ", ",", true},
    {"token=", "&", true},
    {"Token=", ";", true},
    {"key=", "'", true},
    {"api_key=", "\"", true},
    {"ACCESS-KEY=", "\t", true},
    {"key=", "\xC2\xA0", false},
    {"token=", "\xE3\x80\x80", false},
    {"Bearer\t", " ", true},
    {"Bearer\xE3\x80\x80", "", true},
    {"token: ", " ", true},
    {"api-key :", ",", true},
    {"\"access_key\": \"", "\"", true},
    {"https://user:", "@host/", true},
    {"xkey=", " ", false},
    {"-Bearer ", " ", false},
}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string error_once = core::redact_error(input);
  FUZZ_CHECK(core::redact_error(error_once) == error_once, fuzz::printable(input));
  const std::string friendly_once = core::friendly_error(input);
  FUZZ_CHECK(core::friendly_error(friendly_once) == friendly_once, fuzz::printable(input));
  const std::string full_once = core::redact_technical_detail(input);
  FUZZ_CHECK(core::redact_technical_detail(full_once) == full_once,
             fuzz::printable(input) + "\nonce:  " + fuzz::printable(full_once) +
                 "\ntwice: " + fuzz::printable(core::redact_technical_detail(full_once)));

  fuzz::InputReader reader(data, size);
  const Plant& plant = kPlants[reader.byte() % kPlants.size()];
  const std::string_view before = reader.until("\x01");
  const std::string_view after = reader.rest();
  const std::string secret = secret_for(input);
  if (before.find(secret.substr(0, 4)) != std::string_view::npos ||
      after.find(secret.substr(0, 4)) != std::string_view::npos)
    return 0;
  const bool marker_step = plant.marker.ends_with("Bearer ") || plant.marker.ends_with("bearer ") ||
                           plant.marker.ends_with("BEARER ") || plant.marker.ends_with("token=") ||
                           plant.marker.ends_with("Token=") || plant.marker.ends_with("key=") ||
                           plant.marker.ends_with("KEY=");
  if (marker_step) {
    const std::string text =
        std::string(before) + std::string(plant.marker) + secret + std::string(plant.end) + std::string(after);
    FUZZ_CHECK(core::redact_error(text).find(secret) == std::string::npos, fuzz::printable(text));
    FUZZ_CHECK(core::friendly_error(text).find(secret) == std::string::npos, fuzz::printable(text));
  }
  for (const std::string& key : {secret, full_width(secret)}) {
    // The whole key, and the key without its first character, whose bytes the text before may end in.
    const std::size_t first = key.size() == secret.size() ? 1 : 3;
    for (const std::string& plant_text : {key, key.substr(first)}) {
      const std::string text = std::string(before) + plant_text + std::string(after);
      const std::string masked = core::redact_secret(text, key);
      FUZZ_CHECK(masked.find(plant_text) == std::string::npos,
                 fuzz::printable(text) + "\ngave " + fuzz::printable(masked));
      FUZZ_CHECK(!valid_utf8(text) || valid_utf8(masked), fuzz::printable(text) + "\ngave " + fuzz::printable(masked));
    }
    // A start of the key at the end: what stays is a part of the text before it.
    const std::string cut = core::redact_secret_start_at_end(std::string(before) + key.substr(0, 12), key, 4);
    FUZZ_CHECK(cut.ends_with("[redacted]") && before.starts_with(std::string_view(cut).substr(0, cut.size() - 10)),
               fuzz::printable(before) + "\ngave " + fuzz::printable(cut));
    FUZZ_CHECK(!valid_utf8(before) || valid_utf8(cut), fuzz::printable(before) + "\ngave " + fuzz::printable(cut));
  }
  // A user name that holds an "@" (an e-mail address) hides no password from the full redaction.
  const std::string proxy =
      std::string(before) + " https://me@corp.example:" + secret + "@proxy:8080/" + std::string(after);
  const std::string proxy_masked = core::redact_technical_detail(proxy);
  FUZZ_CHECK(proxy_masked.find(secret) == std::string::npos,
             fuzz::printable(proxy) + "\ngave " + fuzz::printable(proxy_masked));
  if (plant.full) {
    const std::string text =
        std::string(before) + " " + std::string(plant.marker) + secret + std::string(plant.end) + std::string(after);
    const std::string masked = core::redact_technical_detail(text);
    FUZZ_CHECK(masked.find(secret) == std::string::npos, fuzz::printable(text) + "\ngave " + fuzz::printable(masked));
  }
  return 0;
}
