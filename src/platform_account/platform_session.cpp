/*
 * Keeps the platform session as an envelope file in the runtime directory, its content protected
 * through a secret backend. Stores and removals take a SessionLock first and then call the
 * unlocked helpers. The two "if current" operations read the stored token again under that lock,
 * so the comparison and the change that follows form one step. Plain reads take no lock, and a
 * caller that acts on one later must go through those checked operations.
 */
#include "platform_account/platform_session.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <system_error>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform_account/wire_fields.hpp"
#include "secrets/named_secrets.hpp"
#include "secrets/secret_envelope.hpp"

namespace tessaly::platform_account {
namespace {

namespace fs = std::filesystem;

constexpr secrets::EnvelopeWriteTexts kWriteTexts{"加密平台会话失败: ", "创建运行目录失败: ", "保存平台会话失败: "};

// Excludes the session's writers and its removal from each other, in every process: an exclusive
// lock on the runtime directory, held for one read-check-write or one removal. Without the
// directory there is no session to guard, and nothing is locked.
class SessionLock {
 public:
  explicit SessionLock(const fs::path& runtime) : fd_(::open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) return;
    // A signal can interrupt the blocking wait, so EINTR starts it again.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
  }
  ~SessionLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  // A copy would close the same descriptor a second time.
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

 private:
  int fd_;
};

// Takes no lock itself: its callers already hold one, and a second flock through a newly opened
// descriptor would wait for the first even within one process.
core::Status write_session(const fs::path& runtime, const PlatformSession& session, platform::SecretBackend& backend) {
  return secrets::store_enveloped_secret(session_file(runtime), secrets::kEnvelopeKindPlatformSession,
                                         session_slot(runtime), session.to_compact_json(), kWriteTexts, backend);
}

std::optional<PlatformSession> read_stored(const fs::path& runtime, platform::SecretBackend& backend) {
  auto text = secrets::read_envelope_file(session_file(runtime));
  if (!text) return std::nullopt;
  auto envelope = secrets::parse_envelope(*text);
  if (!envelope.ok() || envelope->kind != secrets::kEnvelopeKindPlatformSession) return std::nullopt;

  std::string payload;
  // With keychain storage the payload stays empty and the slot alone leads to the content;
  // otherwise the file carries the protected bytes as base64.
  if (envelope->storage != secrets::kStorageKeychain) {
    if (!envelope->payload) return std::nullopt;
    auto decoded = core::base64_decode(*envelope->payload);
    if (!decoded) return std::nullopt;
    payload = std::move(*decoded);
  }
  auto content = secrets::unprotect_named_bytes(envelope->slot, payload, envelope->storage, backend);
  if (!content.ok()) return std::nullopt;
  auto session = parse_session(*content);
  // parse_session lets a blank token through, so it is refused here. Trimming serves only the
  // test; the token is returned unchanged.
  if (!session || core::trim_view(session->token).empty()) return std::nullopt;
  return session;
}

}  // namespace

std::string PlatformSession::to_compact_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["token"] = token;
  out["profile"] = profile.to_json();
  return core::to_compact(out);
}

std::optional<PlatformSession> parse_session(std::string_view bytes) {
  auto parsed = core::parse_json(bytes);
  if (!parsed.ok()) return std::nullopt;
  FieldReader r(*parsed);
  PlatformSession session;
  session.token = r.text("token", true);
  const core::Json* profile = r.member("profile", {}, true);
  // Must come before the dereference below: a required member that is missing yields nullptr and
  // clears ok().
  if (!r.ok()) return std::nullopt;
  auto read = read_profile_v1(*profile);
  if (!read) return std::nullopt;
  session.profile = std::move(*read);
  return session;
}

fs::path session_file(const fs::path& runtime) { return runtime / kSessionFileName; }

std::string session_slot(const fs::path& runtime) {
  return secrets::envelope_slot(secrets::kSlotPrefixPlatformSession, runtime);
}

// Replaces whatever is stored without comparing tokens, as a new login needs.
core::Status persist_session(const fs::path& runtime, const PlatformSession& session,
                             platform::SecretBackend& backend) {
  SessionLock lock(runtime);
  return write_session(runtime, session, backend);
}

core::Result<bool> persist_session_if_current(const fs::path& runtime, const PlatformSession& session,
                                              platform::SecretBackend& backend) {
  SessionLock lock(runtime);
  auto stored = read_stored(runtime, backend);
  // A replaced or unreadable session is a normal outcome, answered with false; an error is
  // returned only when the write itself fails.
  if (!stored || stored->token != session.token) return false;
  TESSALY_TRY(write_session(runtime, session, backend));
  return true;
}

std::optional<PlatformSession> read_session(const fs::path& runtime, platform::SecretBackend& backend) {
  return read_stored(runtime, backend);
}

void remove_session(const fs::path& runtime) {
  SessionLock lock(runtime);
  std::error_code ignored;
  fs::remove(session_file(runtime), ignored);
}

bool remove_session_if_current(const fs::path& runtime, const std::string& token, platform::SecretBackend& backend) {
  SessionLock lock(runtime);
  auto stored = read_stored(runtime, backend);
  if (!stored || stored->token != token) return false;
  std::error_code ignored;
  // Also false when the file is already gone or cannot be deleted.
  return fs::remove(session_file(runtime), ignored);
}

}  // namespace tessaly::platform_account
