/*
 * Converts the account record to and from JSON and keeps it as an enveloped secret. Writing goes
 * from build_snapshot through to_json to the secret store; reading opens the envelope, decodes its
 * payload, unprotects the bytes and hands them to parse. The two directions share their key names
 * and the envelope kind, so a change to one side needs the same change on the other.
 */
#include "account/account_snapshot.hpp"

#include "core/base64.hpp"
#include "secrets/named_secrets.hpp"
#include "secrets/secret_envelope.hpp"

namespace tessaly::account {
namespace {

using core::Json;
using core::OrderedJson;

// Absent values are written as null rather than left out; parse treats null and a missing key
// alike.
OrderedJson optional_text(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

}  // namespace

OrderedJson AccountSnapshotV1::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["schemaVersion"] = schema_version;
  j["importedAt"] = imported_at;
  j["email"] = optional_text(email);
  j["name"] = optional_text(name);
  j["planType"] = optional_text(plan_type);
  j["accountId"] = optional_text(account_id);
  j["usage"] = usage ? usage->to_json() : OrderedJson(nullptr);
  return j;
}

// One bad field refuses the whole record, so a caller gets either a complete snapshot or nullopt,
// not a half-filled one.
std::optional<AccountSnapshotV1> AccountSnapshotV1::parse(std::string_view text) {
  auto doc = core::parse_json(text);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  auto version = doc->find("schemaVersion");
  if (version == doc->end() || !version->is_number_integer()) return std::nullopt;
  // The range is tested in the number's own signedness before the narrowing cast below: 255
  // passes, 256 and -1 are refused. Reading a huge unsigned value as int64_t first could turn it
  // negative.
  if (version->is_number_unsigned() ? version->get<std::uint64_t>() > 255 : version->get<std::int64_t>() < 0)
    return std::nullopt;
  auto imported = doc->find("importedAt");
  if (imported == doc->end() || !imported->is_string()) return std::nullopt;
  AccountSnapshotV1 s;
  s.schema_version = static_cast<std::uint8_t>(version->get<std::int64_t>());
  s.imported_at = imported->get<std::string>();
  // Each key is paired with the member it fills, so the four optional texts share one rule:
  // missing or null leaves the member empty, and another non-text type refuses the record.
  for (auto [key, slot] :
       {std::pair{"email", &s.email}, {"name", &s.name}, {"planType", &s.plan_type}, {"accountId", &s.account_id}}) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *slot = it->get<std::string>();
  }
  if (auto it = doc->find("usage"); it != doc->end() && !it->is_null()) {
    s.usage = AccountUsageV1::from_json(*it);
    // A usage object that from_json rejects must not pass for an absent one, so it refuses the
    // snapshot.
    if (!s.usage) return std::nullopt;
  }
  return s;
}

// Copies the identity fields but leaves the profile's token_expires_at behind; schema_version
// keeps its default of 1.
AccountSnapshotV1 build_snapshot(const AccountProfileV1& profile, const std::optional<AccountUsageV1>& usage,
                                 std::string imported_at) {
  AccountSnapshotV1 s;
  s.imported_at = std::move(imported_at);
  s.email = profile.email;
  s.name = profile.name;
  s.plan_type = profile.plan_type;
  s.account_id = profile.account_id;
  s.usage = usage;
  return s;
}

std::string snapshot_slot(const std::filesystem::path& runtime_dir) {
  return secrets::envelope_slot(secrets::kSlotPrefixAccountSnapshot, runtime_dir);
}

core::Status persist_snapshot(const std::filesystem::path& runtime_dir, const AccountSnapshotV1& snapshot,
                              platform::SecretBackend& backend) {
  static constexpr secrets::EnvelopeWriteTexts kTexts{"加密账号快照失败: ", "", "保存账号快照失败: "};
  return secrets::store_enveloped_secret(runtime_dir / kSnapshotFileName, secrets::kEnvelopeKindAccountSnapshot,
                                         snapshot_slot(runtime_dir), core::to_compact(snapshot.to_json()), kTexts,
                                         backend);
}

std::optional<AccountSnapshotV1> read_snapshot(const std::filesystem::path& runtime_dir,
                                               platform::SecretBackend& backend) {
  auto text = secrets::read_envelope_file(runtime_dir / kSnapshotFileName);
  if (!text) return std::nullopt;
  auto envelope = secrets::parse_envelope(*text);
  // The kind must match the one persist_snapshot writes, so an envelope made for another purpose
  // is not unprotected here.
  if (!envelope.ok() || envelope->kind != secrets::kEnvelopeKindAccountSnapshot) {
    // Not an envelope of ours: a snapshot written in the clear is read as it stands.
    return AccountSnapshotV1::parse(*text);
  }
  std::string payload;
  // A missing or empty payload is passed on as empty bytes, leaving unprotect_named_bytes to judge
  // it by slot and storage. Only a payload that is present but not valid base64 fails at this
  // point.
  if (envelope->payload && !envelope->payload->empty()) {
    auto decoded = core::base64_decode(*envelope->payload);
    if (!decoded) return std::nullopt;
    payload = std::move(*decoded);
  }
  // The slot comes from the envelope, not from snapshot_slot, so a file moved to another runtime
  // directory still names the slot it was written with.
  auto bytes = secrets::unprotect_named_bytes(envelope->slot, payload, envelope->storage, backend);
  if (!bytes.ok()) return std::nullopt;
  return AccountSnapshotV1::parse(*bytes);
}

}  // namespace tessaly::account
