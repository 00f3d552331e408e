/*
 * Turns the saved install state into the gateway bearer, and stores and recovers secrets together
 * with a word that names their storage. On the bearer path the state file is read under a size
 * cap, checked as UTF-8 and parsed by a SAX reader that keeps three root fields; those fields then
 * decide between no key and a key file whose trimmed text is the bearer. Failures come back as
 * error text, while an empty optional is a success without a key. Secrets kept by slot go through
 * the platform backend, and the storage word returned on writing has to be handed back on reading,
 * because it selects the source.
 */
#include "setup/token_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "setup/setup_options.hpp"

namespace tessaly::setup {

using core::err;
using core::Result;

namespace {

// The largest install-state file the helper reads.
constexpr std::size_t kMaxStateBytes = 8u << 20;

// The whole of a regular file of at most `cap` bytes, or the error text. The file is opened
// without waiting (a FIFO or a device is refused by its type, never read) and never through a
// link at its last component.
Result<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return err(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before the close, which may itself change errno and so replace the reason reported.
    int error = errno;
    ::close(fd);
    return err(std::strerror(error));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return err("not a regular file");
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return err(std::strerror(error));
    }
    if (n == 0) break;
    // Counts the bytes actually read instead of trusting st_size, so a file that grows during the
    // loop is still stopped. Exactly `cap` bytes pass; one more fails before it is appended.
    if (data.size() + static_cast<std::size_t>(n) > cap) {
      ::close(fd);
      return err("file is larger than " + std::to_string(cap) + " bytes");
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// Index of the first byte that does not start a well-formed UTF-8 sequence, or npos.
std::size_t first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xE4 masked with 0xF0 is 0xE0, so 3 bytes. A stray
    // continuation byte such as 0x80 matches no pattern and gets 0.
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // The bounds test comes before the validity test, so a sequence cut off by the end of the text
    // is reported at its lead byte: `a` followed by 0xE4 0xBD gives 1.
    if (len == 0 || i + len > s.size() || !core::is_valid_utf8(s.substr(i, len))) return i;
    i += len;
  }
  return std::string_view::npos;
}

// SAX reader of TokenHelperState: looks only at the three keys of the root object and skips the rest
// without building it.
class StateReader {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  // The parser's callbacks: returning false stops the parse. Only a string hands over its text;
  // the other scalars pass just the kind that an error message would name.
  bool null() { return scalar(nullptr, "null"); }
  bool boolean(bool v) { return scalar(nullptr, v ? "boolean `true`" : "boolean `false`"); }
  bool number_integer(number_integer_t) { return scalar(nullptr, "integer"); }
  bool number_unsigned(number_unsigned_t) { return scalar(nullptr, "integer"); }
  bool number_float(number_float_t, const string_t&) { return scalar(nullptr, "floating point"); }
  bool string(string_t& v) { return scalar(&v, "string"); }
  bool binary(binary_t&) { return scalar(nullptr, "bytes"); }

  bool start_object(std::size_t) { return open("map"); }
  bool end_object() { --depth_; return true; }
  bool start_array(std::size_t) { return open("sequence"); }
  bool end_array() { --depth_; return true; }

  bool key(string_t& k) {
    // Depth 1 is inside the root object. In `{"a":{"tokenMode":1}}` the inner key arrives at depth
    // 2 and is ignored.
    if (depth_ != 1) return true;
    field_ = k == "tokenMode" ? &token_mode_ : k == "keyPath" ? &key_path_ : k == "secretStorage" ? &storage_ : nullptr;
    if (field_ == nullptr) return true;
    // Tests `seen`, not `value`, so a repeated key is refused even when its first value was null.
    if (field_->seen) return fail("duplicate field `" + k + "`");
    field_->seen = true;
    field_name_ = k;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  // Call once, after the parse, since it moves the fields out. An optional key that was null and
  // one that was absent both end as nullopt; without a mode there is no state.
  Result<TokenHelperState> finish(bool parsed) {
    if (!parsed) return err(error_.empty() ? std::string("invalid JSON") : error_);
    if (!token_mode_.value) return err("missing field `tokenMode`");
    return TokenHelperState{std::move(*token_mode_.value), std::move(key_path_.value), std::move(storage_.value)};
  }

 private:
  struct Field {
    bool seen = false;
    std::optional<std::string> value;
  };

  bool open(const char* kind) {
    if (depth_ == 0 && std::strcmp(kind, "map") != 0) return fail("invalid type: sequence, expected struct TokenHelperState");
    // A wanted key whose value is an object or array fails here; under any other key `field_` is
    // null and the nested value is walked through unread.
    if (depth_ == 1 && field_ != nullptr) return type_error(kind);
    ++depth_;
    return true;
  }

  bool scalar(string_t* text, const char* kind) {
    if (depth_ == 0) return fail(std::string("invalid type: ") + kind + ", expected struct TokenHelperState");
    if (depth_ != 1 || field_ == nullptr) return true;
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

  bool type_error(const char* kind) {
    return fail(std::string("invalid type: ") + kind + ", expected a string for `" + field_name_ + "`");
  }

  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  int depth_ = 0;
  Field token_mode_, key_path_, storage_;
  // Points at one of the three fields above while its value is awaited, and is null when the
  // coming value is to be skipped.
  Field* field_ = nullptr;
  std::string field_name_;
  std::string error_;
};

}  // namespace

// Only the emptiness test trims; the payload keeps the key as given, surrounding white space
// included.
Result<ProtectedSecret> protect_gateway_secret(std::string_view key) {
  if (core::trim_view(key).empty()) return err("Gateway key is empty");
  return ProtectedSecret{std::string(key), std::string(kStoragePlain)};
}

Result<std::optional<std::string>> gateway_bearer_from_fields(std::string_view token_mode,
                                                             const std::optional<std::string>& key_path,
                                                             const std::optional<std::string>& secret_storage) {
  // Decided before the path is looked at, so a state in this mode needs no keyPath.
  if (token_mode == kTokenModeNone) return std::optional<std::string>();
  if (token_mode != kTokenModeStatic) return err("Unsupported token mode: " + std::string(token_mode));
  if (!key_path) return err("Missing keyPath in Tessaly state");

  // The file is read before the kind is looked at, so a missing file reports the read error.
  auto bytes = read_file_bytes(*key_path, kMaxAccessKeyBytes);
  if (!bytes) return err("Read gateway secret: " + bytes.error());
  // An absent storage kind and an empty one are treated alike, and both pass the check below.
  std::string_view storage = secret_storage ? std::string_view(*secret_storage) : std::string_view();
  if (!storage.empty() && storage != kStoragePlain && storage != kStorageDpapi) {
    return err("Unsupported secret storage: " + std::string(storage));
  }
  // The reported offset counts from the start of the file, because the check runs before trimming.
  if (std::size_t bad = first_invalid_utf8(*bytes); bad != std::string_view::npos) {
    return err("Decode gateway secret: invalid utf-8 sequence at byte " + std::to_string(bad));
  }
  std::string bearer = core::trim(*bytes);
  // A blank key file is an error, kept apart from the empty optional that means no key is needed.
  if (bearer.empty()) return err("Gateway secret is empty");
  return std::optional<std::string>(std::move(bearer));
}

Result<TokenHelperState> parse_token_helper_state(std::string_view text) {
  // The parser's input ends at a NUL, so whatever follows one would go unread.
  if (text.find('\0') != std::string_view::npos) return err("NUL byte in JSON text");
  StateReader reader;
  bool parsed = false;
  try {
    // The last argument makes the parse strict: anything but white space after the root value is
    // an error.
    parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return err(ex.what());
  }
  // Also called after a failed parse, as the reader holds the reason.
  return reader.finish(parsed);
}

Result<std::optional<std::string>> gateway_bearer_from_config(const std::filesystem::path& state_path) {
  auto text = read_file_bytes(state_path, kMaxStateBytes);
  if (!text) return err("Read Tessaly state: " + text.error());
  if (!core::is_valid_utf8(*text)) return err("Read Tessaly state: stream did not contain valid UTF-8");
  auto state = parse_token_helper_state(*text);
  if (!state) return err("Parse Tessaly state: " + state.error());
  return gateway_bearer_from_fields(state->token_mode, state->key_path, state->secret_storage);
}

Result<ProtectedSecret> protect_named_bytes(std::string_view slot, std::string_view bytes,
                                            platform::SecretBackend& backend) {
  if (core::trim_view(slot).empty()) return err("Secret slot is empty");
  platform::SecretStatus status = backend.add(kSecretService, slot, bytes);
  // An occupied slot is overwritten: add reports the duplicate, update replaces the bytes, and its
  // status is the one judged next. Any other failure of add goes straight to that check.
  if (status == platform::SecretStatus::DuplicateItem) status = backend.update(kSecretService, slot, bytes);
  if (status != platform::SecretStatus::Ok) {
    return err(std::string("Keychain write failed: ") + platform::describe_secret_status(status));
  }
  // The payload is empty because the bytes now live in the backend; the same slot name is needed
  // to read them back.
  return ProtectedSecret{std::string(), std::string(kStorageKeychain)};
}

Result<std::string> unprotect_named_bytes(std::string_view slot, std::string_view payload, std::string_view storage,
                                          platform::SecretBackend& backend) {
  // Here the payload is the secret itself, and neither slot nor backend is used. For the keychain
  // kind it is the payload that is ignored.
  if (storage.empty() || storage == kStoragePlain) return std::string(payload);
  if (storage == kStorageKeychain) {
    platform::SecretRead item = backend.read(kSecretService, slot);
    if (item.status != platform::SecretStatus::Ok) {
      return err(std::string("Keychain read failed: ") + platform::describe_secret_status(item.status));
    }
    return std::move(item.data);
  }
  if (storage == kStorageDpapi) return err("DPAPI is only available on Windows");
  return err("Unsupported secret storage: " + std::string(storage));
}

}  // namespace tessaly::setup
