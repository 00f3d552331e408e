/*
 * Builds the account record for the page from the stored session and the platform's replies. The
 * session's token authorises a profile request, whose outcome decides between an expired, a cached
 * and a fully logged-in record; referrals and usage are fetched only in the last case and may each
 * be missing. Wire readers turn snake_case replies into structs or reject them whole, and the
 * to_json methods write those structs with camelCase keys.
 */
#include "platform_account/platform_status.hpp"

#include "platform_account/platform_client.hpp"
#include "platform_account/platform_session.hpp"
#include "platform_account/wire_fields.hpp"
#include "router/platform_token.hpp"

namespace tessaly::platform_account {
namespace {

// Writes an array in the order of `items`; an empty vector gives [] and not null.
template <class T, class Write>
core::OrderedJson list_json(const std::vector<T>& items, Write write) {
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& item : items) out.push_back(write(item));
  return out;
}

template <class T>
core::OrderedJson optional_json(const std::optional<T>& value) {
  // A default-constructed JSON value is null, so the key stays in the output when there is no
  // value.
  return value ? value->to_json() : core::OrderedJson();
}

std::optional<PlatformInviteeV1> read_invitee(const core::Json& value) {
  FieldReader r(value);
  // The values fill the struct by position, and braces evaluate them from left to right.
  // Reordering the members of PlatformInviteeV1 would still compile but mix up the texts.
  PlatformInviteeV1 i{r.text("id"), r.text("email"), r.text("name"), r.text("plan"), r.text("created_at")};
  if (!r.ok()) return std::nullopt;
  return i;
}

std::optional<PlatformCommissionV1> read_commission(const core::Json& value) {
  FieldReader r(value);
  PlatformCommissionV1 c;
  c.id = r.text("id");
  c.invitee_id = r.text("invitee_id");
  c.plan = r.text("plan");
  c.amount_cents = r.int64("amount_cents");
  c.recharge_amount_cents = r.int64("recharge_amount_cents");
  c.status = r.text("status");
  c.created_at = r.text("created_at");
  c.settled_at = r.nullable_text("settled_at");
  // One check at the end is enough: after the first fault the reader finds no more members, the
  // remaining reads give defaults, and the half-filled record is dropped here.
  if (!r.ok()) return std::nullopt;
  return c;
}

std::optional<PlatformUsageModelV1> read_usage_model(const core::Json& value) {
  FieldReader r(value);
  // Also filled by position: the three counts share a type, so the compiler would not notice a
  // swap.
  PlatformUsageModelV1 m{r.text("model"), r.int64("requests"), r.int64("input_tokens"), r.int64("output_tokens")};
  if (!r.ok()) return std::nullopt;
  return m;
}

std::optional<PlatformUsageDayV1> read_usage_day(const core::Json& value) {
  FieldReader r(value);
  PlatformUsageDayV1 d{r.text("day"), r.int64("requests"), r.int64("tokens")};
  if (!r.ok()) return std::nullopt;
  return d;
}

// The logged-out record: logged_in stays false and the optional parts stay empty until a caller
// fills them in.
PlatformAccountStatusV1 base_status(std::string message) {
  PlatformAccountStatusV1 s;
  s.api_base = router::platform_api_base();
  s.gateway_base = router::default_platform_gateway();
  s.message = std::move(message);
  return s;
}

// An authorised GET read as `read` gives it; none for any failure.
template <class Read>
auto optional_get(std::string_view path, const std::string& token, Read read) -> decltype(read(core::Json())) {
  auto body = platform_request(Method::Get, path, token);
  if (!body.ok()) return std::nullopt;
  auto record = decode_reply(*body, read);
  if (!record.ok()) return std::nullopt;
  return std::move(record).value();
}

}  // namespace

std::optional<PlatformReferralsV1> read_referrals_wire(const core::Json& value) {
  FieldReader r(value);
  PlatformReferralsV1 out;
  out.code = r.text("code");
  out.invitee_count = r.uint64("invitee_count");
  out.pending_amount_cents = r.int64("pending_amount_cents");
  out.settled_amount_cents = r.int64("settled_amount_cents");
  out.rebate_rate = r.number("rebate_rate");
  // One invitee or commission that cannot be read fails the whole reply, so a shortened list is
  // never shown as complete. The count above is taken as sent and not compared with the list's
  // size.
  out.invitees = r.list("invitees", read_invitee);
  out.commissions = r.list("commissions", read_commission);
  if (!r.ok()) return std::nullopt;
  return out;
}

// Amounts are signed and pass through without range checks, so a negative balance is accepted.
std::optional<PlatformUsageV1> read_usage_wire(const core::Json& value) {
  FieldReader r(value);
  PlatformUsageV1 out;
  out.day = r.text("day");
  out.used = r.int64("used");
  out.limit = r.int64("limit");
  out.tokens_used = r.int64("tokens_used");
  out.tokens_limit = r.int64("tokens_limit");
  out.balance = r.int64("balance");
  out.models = r.list("models", read_usage_model);
  out.daily = r.list("daily", read_usage_day);
  if (!r.ok()) return std::nullopt;
  return out;
}

core::OrderedJson PlatformReferralsV1::to_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["code"] = code;
  out["inviteeCount"] = invitee_count;
  out["pendingAmountCents"] = pending_amount_cents;
  out["settledAmountCents"] = settled_amount_cents;
  out["rebateRate"] = rebate_rate;
  out["invitees"] = list_json(invitees, [](const PlatformInviteeV1& i) {
    core::OrderedJson o = core::OrderedJson::object();
    o["id"] = i.id;
    o["email"] = i.email;
    o["name"] = i.name;
    o["plan"] = i.plan;
    o["createdAt"] = i.created_at;
    return o;
  });
  out["commissions"] = list_json(commissions, [](const PlatformCommissionV1& c) {
    core::OrderedJson o = core::OrderedJson::object();
    o["id"] = c.id;
    o["inviteeId"] = c.invitee_id;
    o["plan"] = c.plan;
    o["amountCents"] = c.amount_cents;
    o["rechargeAmountCents"] = c.recharge_amount_cents;
    o["status"] = c.status;
    o["createdAt"] = c.created_at;
    // A commission without a settlement time keeps its key, with null as the value.
    o["settledAt"] = c.settled_at ? core::OrderedJson(*c.settled_at) : core::OrderedJson();
    return o;
  });
  return out;
}

core::OrderedJson PlatformUsageV1::to_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["day"] = day;
  out["used"] = used;
  out["limit"] = limit;
  out["tokensUsed"] = tokens_used;
  out["tokensLimit"] = tokens_limit;
  out["balance"] = balance;
  out["models"] = list_json(models, [](const PlatformUsageModelV1& m) {
    core::OrderedJson o = core::OrderedJson::object();
    o["model"] = m.model;
    o["requests"] = m.requests;
    o["inputTokens"] = m.input_tokens;
    o["outputTokens"] = m.output_tokens;
    return o;
  });
  out["daily"] = list_json(daily, [](const PlatformUsageDayV1& d) {
    core::OrderedJson o = core::OrderedJson::object();
    o["day"] = d.day;
    o["requests"] = d.requests;
    o["tokens"] = d.tokens;
    return o;
  });
  return out;
}

// Writes the same set of keys in every state; profile, referrals, usage and token become null when
// absent, so a reader can tell the states apart by value alone.
core::OrderedJson PlatformAccountStatusV1::to_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["schemaVersion"] = 1;
  out["loggedIn"] = logged_in;
  out["apiBase"] = api_base;
  out["gatewayBase"] = gateway_base;
  out["profile"] = optional_json(profile);
  out["referrals"] = optional_json(referrals);
  out["usage"] = optional_json(usage);
  out["token"] = token ? core::OrderedJson(*token) : core::OrderedJson();
  out["message"] = message;
  return out;
}

namespace {

// One pass over session and server. `may_retry` limits the recursion: the second pass is called
// with false and cannot start a third.
PlatformAccountStatusV1 collect_status_once(const std::filesystem::path& runtime, platform::SecretBackend& backend,
                                            bool may_retry) {
  auto session = read_session(runtime, backend);
  if (!session) return base_status(kNotLoggedInText);

  auto body = platform_request(Method::Get, "/api/v1/users/me", session->token);
  // A failed request and a reply that cannot be decoded end in the same Result, so the branches
  // below test a single value.
  core::Result<PlatformProfileV1> fresh = body.ok() ? decode_reply(*body, read_profile_wire)
                                                    : core::Result<PlatformProfileV1>(std::move(body).take_error());
  if (!fresh.ok() && fresh.error_kind() == core::ErrorKind::unauthorized) {
    // Suppose token A is refused while a login stores B. The removal finds B, deletes nothing and
    // returns false; the read below then sees B, and the second pass asks the server about it.
    // False can also mean that no session is left or the deletion failed, which is why the tokens
    // are compared again.
    if (!remove_session_if_current(runtime, session->token, backend) && may_retry) {
      // A login made meanwhile holds another token: it stays, and the answer is about it.
      auto now = read_session(runtime, backend);
      if (now && now->token != session->token) return collect_status_once(runtime, backend, false);
    }
    return base_status(kSessionExpiredText);
  }
  // Any other failure says nothing against the token, so the session stays stored and its last
  // known profile is shown as logged in. Referrals and usage are not requested and stay empty.
  if (!fresh.ok()) {
    auto status = base_status("平台服务暂时不可达，展示本地缓存（" + fresh.error() + "）");
    status.logged_in = true;
    status.profile = session->profile;
    status.token = session->token;
    return status;
  }

  auto status = base_status(kLoggedInText);
  status.logged_in = true;
  // A failure here or in the usage request leaves only that part empty; the login state and the
  // message do not depend on it.
  status.referrals = optional_get("/api/v1/referrals/me", session->token, read_referrals_wire);
  status.usage = optional_get("/api/v1/usage/me", session->token, read_usage_wire);
  // Storing only a changed profile spares the secret backend and the file a write on each status
  // request.
  if (*fresh != session->profile) {
    // A failed or skipped re-store changes nothing the page sees.
    (void)persist_session_if_current(runtime, PlatformSession{session->token, *fresh}, backend);
  }
  // Moved out only now, because the comparison and the re-store above still read *fresh.
  status.profile = std::move(fresh).value();
  status.token = session->token;
  return status;
}

}  // namespace

PlatformAccountStatusV1 collect_status(const std::filesystem::path& runtime, platform::SecretBackend& backend) {
  return collect_status_once(runtime, backend, true);
}

// Gives the same record whether or not a session file existed or could be deleted.
PlatformAccountStatusV1 logout(const std::filesystem::path& runtime) {
  remove_session(runtime);
  return base_status(kLoggedOutText);
}

}  // namespace tessaly::platform_account
