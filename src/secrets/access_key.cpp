/*
 * Turns an install-state file into the bearer for the model service, and refuses when the state,
 * the key file and the Codex configuration do not agree. The state is read under a size cap,
 * parsed by a SAX reader into TokenHelperState and matched against the named service before the
 * key file is opened. The key file's bytes then pass the storage, UTF-8, blankness and digest
 * checks, and the caller's callback is asked last, once there is a bearer to hand out. Failures
 * travel as texts in Result, while a success holding an empty optional means that the mode needs
 * no bearer.
 */
#include "secrets/access_key.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/service_address.hpp"
#include "core/text.hpp"
#include "files/file_ops.hpp"

namespace tessaly::secrets {

using core::err;
using core::Result;

namespace {

constexpr const char* kNotItsKey = "Gateway secret does not belong to Tessaly state";

// The largest install-state file the helper reads.
constexpr std::size_t kMaxStateBytes = 8u << 20;

// The whole of a regular file of at most `cap` bytes, or the error text. The file is never read
// through a link at its last component.
Result<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t cap) {
  std::string data;
  int e = files::read_file(path, data, files::ReadOptions{.cap = cap, .refuse_link = true});
  if (e == 0) return data;
  // A directory can also be reported as EISDIR, so both codes share one text and callers need not
  // tell them apart.
  if (e == files::kNotRegularFile || e == EISDIR) return err("not a regular file");
  if (e == EFBIG) return err("file is larger than " + std::to_string(cap) + " bytes");
  return err(std::strerror(e));
}

// Index of the first byte that does not start a well-formed UTF-8 sequence, or npos.
std::size_t first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte alone gives the sequence length; 0 marks a continuation byte or a byte no
    // sequence starts with. For "ab" followed by 0xFF the loop steps over two bytes and returns 2.
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // The length test must come before the slice is judged, since substr would silently shorten a
    // sequence cut off by the end of the text. is_valid_utf8 then rejects what the lead byte
    // cannot show, such as bad continuation bytes.
    if (len == 0 || i + len > s.size() || !core::is_valid_utf8(s.substr(i, len))) return i;
    i += len;
  }
  return std::string_view::npos;
}

// SHA-256 (FIPS 180-4) of `bytes`, for the key files' digests.
std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  static constexpr std::uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  // The message, a 1 bit, zeros up to 56 mod 64 bytes, and its length in bits as 64-bit big endian.
  std::string data(bytes);
  // Taken from the input's size, because data grows with the padding below. "abc" becomes 3 + 1 +
  // 52 zeros + 8 = 64 bytes, one block; a 56-byte input already passes the mark once 0x80 is
  // added, so it is filled to 120 and ends at 128, two blocks.
  const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
  data.push_back(static_cast<char>(0x80));
  while (data.size() % 64 != 56) data.push_back('\0');
  for (int i = 7; i >= 0; --i) data.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
  for (std::size_t block = 0; block < data.size(); block += 64) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      // Reading through unsigned char keeps bytes of 0x80 and above from being sign-extended, and
      // building the word by shifts gives the same result on hosts of either byte order.
      const auto* p = reinterpret_cast<const unsigned char*>(data.data() + block + 4 * i);
      w[i] = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    }
    // Each further word mixes four earlier ones, so the order must be ascending: w[16] is made
    // from w[0], w[1], w[9] and w[14].
    for (int i = 16; i < 64; ++i) {
      std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      // t1 and t2 must both be computed from the old values before the shift below, which runs
      // from hh down to a so that each variable is copied before it is overwritten. The sums rely
      // on unsigned wraparound modulo 2^32.
      std::uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // The block's result is added to the running state rather than replacing it, and that state is
    // the start of the next block.
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  }
  std::array<std::uint8_t, 32> out{};
  // Writes each word with its most significant byte first: for i = 5 this is h[1] shifted right by
  // 16, its second byte.
  for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
  return out;
}

// SAX reader of TokenHelperState: looks only at its keys of the root object and skips the rest
// without building it.
class StateReader {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  // Only string() passes its text on; the other handlers pass nullptr and a kind name that is used
  // for error texts. A false return from any handler stops the parse.
  bool null() { return scalar(nullptr, "null"); }
  bool boolean(bool v) { return scalar(nullptr, v ? "boolean `true`" : "boolean `false`"); }
  bool number_integer(number_integer_t) { return scalar(nullptr, "integer"); }
  bool number_unsigned(number_unsigned_t) { return scalar(nullptr, "integer"); }
  bool number_float(number_float_t, const string_t&) { return scalar(nullptr, "floating point"); }
  bool string(string_t& v) { return scalar(&v, "string"); }
  bool binary(binary_t&) { return scalar(nullptr, "bytes"); }

  bool start_object(std::size_t) { return open("map"); }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) { return open("sequence"); }
  bool end_array() {
    --depth_;
    return true;
  }

  bool key(string_t& k) {
    // Depth 1 is inside the root object, so a "keyPath" in a nested object is ignored and cannot
    // shadow the real one.
    if (depth_ != 1) return true;
    field_ = k == "tokenMode"        ? &token_mode_
             : k == "keyPath"        ? &key_path_
             : k == "secretStorage"  ? &storage_
             : k == "gatewayBaseUrl" ? &base_url_
             : k == "keySha256"      ? &key_sha256_
                                     : nullptr;
    // A null field_ makes scalar() and open() let the coming value through unread, whatever its
    // type.
    if (field_ == nullptr) return true;
    // The mark is set by the key and not by its value, so a repeated key is refused even when the
    // first value was null. Repeats of ignored keys pass.
    if (field_->seen) return fail("duplicate field `" + k + "`");
    field_->seen = true;
    field_name_ = k;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  // To be called once, after the parse, because it moves the collected values out. A null
  // `tokenMode` has already failed in scalar(), so a missing value here means that the key was
  // absent.
  Result<TokenHelperState> finish(bool parsed) {
    if (!parsed) return err(error_.empty() ? std::string("invalid JSON") : error_);
    if (!token_mode_.value) return err("missing field `tokenMode`");
    return TokenHelperState{std::move(*token_mode_.value), std::move(key_path_.value), std::move(storage_.value),
                            std::move(base_url_.value), std::move(key_sha256_.value)};
  }

 private:
  // Two members, because a key that was given as null is seen but has no value.
  struct Field {
    bool seen = false;
    std::optional<std::string> value;
  };

  // Called for each array or object before depth_ grows, so the tests see the depth of the
  // container's parent. In {"x":[{"keyPath":1}]} the depth goes from 1 to 3 and back, and the
  // inner key is never matched.
  bool open(const char* kind) {
    if (depth_ == 0 && std::strcmp(kind, "map") != 0)
      return fail("invalid type: sequence, expected struct TokenHelperState");
    if (depth_ == 1 && field_ != nullptr) return type_error(kind);
    ++depth_;
    return true;
  }

  bool scalar(string_t* text, const char* kind) {
    if (depth_ == 0) return fail(std::string("invalid type: ") + kind + ", expected struct TokenHelperState");
    if (depth_ != 1 || field_ == nullptr) return true;
    // The pending field is cleared as its value arrives; the local copy is still needed to store
    // the text and to tell the mode from the optional keys.
    Field* field = field_;
    field_ = nullptr;
    if (text) {
      field->value = std::move(*text);
      return true;
    }
    // An optional key may be null; the mode may not.
    if (std::strcmp(kind, "null") == 0 && field != &token_mode_) return true;
    return type_error(kind);
  }

  // Uses field_name_ because scalar() has already cleared field_ by the time it reports a wrong
  // type.
  bool type_error(const char* kind) {
    return fail(std::string("invalid type: ") + kind + ", expected a string for `" + field_name_ + "`");
  }

  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  int depth_ = 0;
  Field token_mode_, key_path_, storage_, base_url_, key_sha256_;
  Field* field_ = nullptr;
  std::string field_name_;
  std::string error_;
};

}  // namespace

// Trimming serves only the blank test: the stored bytes keep surrounding spaces, and
// gateway_bearer_from_fields drops them when it builds the bearer. The digest covers the untrimmed
// bytes.
Result<ProtectedSecret> protect_gateway_secret(std::string_view key) {
  if (core::trim_view(key).empty()) return err("Gateway key is empty");
  return ProtectedSecret{std::string(key), std::string(kStoragePlain)};
}

Result<std::optional<std::string>> gateway_bearer_from_fields(std::string_view token_mode,
                                                              const std::optional<std::string>& key_path,
                                                              const std::optional<std::string>& secret_storage,
                                                              const std::optional<std::string>& key_sha256) {
  // Decided before anything else is looked at, so a state with the mode "none" needs no key path
  // and no key file is opened.
  if (token_mode == kTokenModeNone) return std::optional<std::string>();
  if (token_mode != kTokenModeStatic) return err("Unsupported token mode: " + std::string(token_mode));
  if (!key_path) return err("Missing keyPath in Tessaly state");

  // The file is read before the kind is looked at, so a missing file reports the read error.
  auto bytes = read_file_bytes(*key_path, kMaxAccessKeyBytes);
  if (!bytes) return err("Read gateway secret: " + bytes.error());
  // An absent storage kind and an empty one are treated alike, and both are accepted.
  std::string_view storage = secret_storage ? std::string_view(*secret_storage) : std::string_view();
  if (!storage.empty() && storage != kStoragePlain && storage != kStorageDpapi) {
    return err("Unsupported secret storage: " + std::string(storage));
  }
  // Checked before trimming, so the reported position is an offset into the file itself.
  if (std::size_t bad = first_invalid_utf8(*bytes); bad != std::string_view::npos) {
    return err("Decode gateway secret: invalid utf-8 sequence at byte " + std::to_string(bad));
  }
  std::string bearer = core::trim(*bytes);
  if (bearer.empty()) return err("Gateway secret is empty");
  // The key file is written before the state that names it: a key the state does not name by its
  // digest is another service's, or one the state has not caught up with.
  if (key_sha256 && *key_sha256 != key_file_digest(*bytes)) return err(kNotItsKey);
  return std::optional<std::string>(std::move(bearer));
}

std::string key_file_digest(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : sha256(bytes)) {
    // The high half of each byte goes first, so 0xba gives "ba" and the result has 64 characters.
    // The state's digest is compared as exact text, hence one written in upper case would not
    // match.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

Result<TokenHelperState> parse_token_helper_state(std::string_view text) {
  // The parser's input ends at a NUL, so whatever follows one would go unread.
  if (text.find('\0') != std::string_view::npos) return err("NUL byte in JSON text");
  StateReader reader;
  bool parsed = false;
  try {
    // The last argument asks for strict parsing, which refuses anything but whitespace after the
    // root value. Syntax errors arrive through the reader's parse_error; the catch turns whatever
    // is thrown into an error text as well.
    parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return err(ex.what());
  }
  return reader.finish(parsed);
}

namespace {

constexpr const char* kSendsElsewhere = "Codex config sends the Tessaly provider to another service";

// The bearer, once Codex's configuration is found to send it only to the state's address.
Result<std::optional<std::string>> for_the_entries_codex_reads(Result<std::optional<std::string>> bearer,
                                                               const TokenHelperState& state,
                                                               const CodexSendsTo& codex_sends_to) {
  // An earlier error or a mode without a bearer is passed on untouched, so the callback is asked
  // only when a key would really be handed out.
  if (!bearer || !bearer->has_value()) return bearer;
  // Reached only when no service was named, since a named one has already been matched against the
  // state's address.
  if (!state.gateway_base_url) return err(kSendsElsewhere);
  if (auto sends = codex_sends_to(*state.gateway_base_url); !sends) return std::move(sends).take_error();
  return bearer;
}

}  // namespace

Result<std::optional<std::string>> gateway_bearer_from_config(const std::filesystem::path& state_path,
                                                              std::optional<std::string_view> service,
                                                              const CodexSendsTo& codex_sends_to) {
  auto text = read_file_bytes(state_path, kMaxStateBytes);
  if (!text) return err("Read Tessaly state: " + text.error());
  if (!core::is_valid_utf8(*text)) return err("Read Tessaly state: stream did not contain valid UTF-8");
  auto state = parse_token_helper_state(*text);
  if (!state) return err("Parse Tessaly state: " + state.error());
  if (!service) {
    // An entry from before entries named their service, with the state of its own time.
    if (state->key_sha256) return err("Codex config names no service for this Tessaly state");
    // No digest is passed because the test above has just established that this state has none.
    return for_the_entries_codex_reads(
        gateway_bearer_from_fields(state->token_mode, state->key_path, state->secret_storage), *state, codex_sends_to);
  }
  // This comes before the key file is read, so a state for another service fails without its key
  // being opened.
  if (!state->gateway_base_url || !core::same_service_address(*state->gateway_base_url, *service))
    return err("Tessaly state is for another service");
  // A state from before digests is never paired with an entry that names its service but in the
  // middle of a change.
  if (state->token_mode == kTokenModeStatic && state->key_path && !state->key_sha256) return err(kNotItsKey);
  return for_the_entries_codex_reads(
      gateway_bearer_from_fields(state->token_mode, state->key_path, state->secret_storage, state->key_sha256), *state,
      codex_sends_to);
}

Result<std::optional<std::string>> gateway_bearer_from_config(const std::filesystem::path& state_path,
                                                              std::optional<std::string_view> service,
                                                              const ProviderBaseUrl& provider_base_url) {
  // Adapts the single entry's address to the callback of the other overload; the lambda takes an
  // argument, which is what selects that overload. Capturing by reference is enough because it is
  // only called before this function returns.
  return gateway_bearer_from_config(state_path, service, [&](std::string_view address) -> core::Status {
    auto base_url = provider_base_url();
    if (!base_url) return err(base_url.error());
    // An entry without an address is refused with the same text as one that points elsewhere.
    if (!*base_url || !core::same_service_address(**base_url, address)) return err(kSendsElsewhere);
    return {};
  });
}

}  // namespace tessaly::secrets
