/*
 * Asks the account service for a login's usage and turns the answer into a record that can be
 * written to JSON and read back. fetch_usage drives the request: it checks the address and header
 * values before sending, then the status, the size and the JSON, and hands the parsed body to
 * usage_from_answer. Two kinds of reading live side by side: the service's snake_case answer is
 * read leniently, with defaults for odd values, while the record's own camelCase form is read
 * strictly and rejected when malformed. Time stamps come from integer calendar arithmetic in UTC.
 * Nothing is kept between calls.
 */
#include "account/usage_client.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/build_config.hpp"
#include "core/text.hpp"
#include "core/timestamps.hpp"
#include "core/url.hpp"
#include "http/http_client.hpp"

namespace tessaly::account {
namespace {

using core::Json;
using core::OrderedJson;
using std::chrono::milliseconds;

constexpr std::size_t kUsageBodyCap = 1'048'576;
constexpr std::int64_t kFirstSecond = -62'167'219'200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kLastSecond = 253'402'300'799;   // 9999-12-31T23:59:59Z

// A null or non-object parent gives null, so lookups can be chained without checking each level.
// The pointer refers into the parent document and is valid only while that document lives
// unchanged.
const Json* member(const Json* value, const char* key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

bool bool_or(const Json* value, bool fallback) { return value && value->is_boolean() ? value->get<bool>() : fallback; }

std::uint64_t non_negative_or_zero(const Json* value) {
  if (value == nullptr) return 0;
  // Unsigned and signed integers are stored as different kinds, so both are tried. Negative
  // numbers, fractions, floats such as 3600.0 and other types all end as 0.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
  return 0;
}

OrderedJson optional_text(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// Days since 1970-01-01 to the civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 from 1970-01-01 to 0000-03-01. With years starting in March, the leap day is the
  // last day of a year and month lengths follow one formula.
  z += 719468;
  // Rounds down for negative days as well, which the first two months of year 0 need: 0000-01-01
  // arrives as -60 and must land in era -1. An era is 400 years, or 146097 days.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives the year within the era.
  // For 1970-01-01, z is 719468, era 4, doe 135080 and yoe 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Counts months from March as 0. Continuing the example, doy 306 gives mp 10, so d is 1 and m is
  // 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so the example's 1969 becomes
  // 1970.
  if (m <= 2) ++y;
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The inverse of civil_from_days: January and February count toward the previous March-based
  // year. For 1970-01-01 this gives year 1969, era 4, doe 135080 and a result of 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

// ---- records ------------------------------------------------------------------------------------

OrderedJson UsageWindowV1::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["usedPercent"] = used_percent;
  j["limitWindowSeconds"] = limit_window_seconds;
  j["resetAfterSeconds"] = reset_after_seconds;
  // An absent value is written as null, not left out; from_json takes null and a missing key
  // alike.
  j["resetAt"] = optional_text(reset_at);
  return j;
}

std::optional<UsageWindowV1> UsageWindowV1::from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* used = member(&value, "usedPercent");
  const Json* length = member(&value, "limitWindowSeconds");
  const Json* after = member(&value, "resetAfterSeconds");
  auto unsigned_value = [](const Json* v) {
    return v && (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0));
  };
  // The range is tested before the narrowing cast, since 256 would otherwise wrap to 0. Values
  // from 101 to 255 are accepted here, although parse_window yields at most 100.
  if (!unsigned_value(used) || used->get<std::uint64_t>() > 255 || !unsigned_value(length) || !unsigned_value(after))
    return std::nullopt;
  UsageWindowV1 w;
  w.used_percent = static_cast<std::uint8_t>(used->get<std::uint64_t>());
  w.limit_window_seconds = length->get<std::uint64_t>();
  w.reset_after_seconds = after->get<std::uint64_t>();
  if (const Json* at = member(&value, "resetAt"); at && !at->is_null()) {
    // A resetAt of another type rejects the whole window instead of being dropped.
    if (!at->is_string()) return std::nullopt;
    w.reset_at = at->get<std::string>();
  }
  return w;
}

OrderedJson UsageCreditsV1::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["hasCredits"] = has_credits;
  j["unlimited"] = unlimited;
  j["balance"] = optional_text(balance);
  return j;
}

std::optional<UsageCreditsV1> UsageCreditsV1::from_json(const Json& value) {
  const Json* has = member(&value, "hasCredits");
  const Json* unlimited = member(&value, "unlimited");
  // Also rejects a value that is not an object, because member then gives null for both keys.
  if (!has || !has->is_boolean() || !unlimited || !unlimited->is_boolean()) return std::nullopt;
  UsageCreditsV1 c;
  c.has_credits = has->get<bool>();
  c.unlimited = unlimited->get<bool>();
  if (const Json* balance = member(&value, "balance"); balance && !balance->is_null()) {
    if (!balance->is_string()) return std::nullopt;
    c.balance = balance->get<std::string>();
  }
  return c;
}

OrderedJson AccountUsageV1::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["fetchedAt"] = fetched_at;
  j["allowed"] = allowed;
  j["limitReached"] = limit_reached;
  j["primaryWindow"] = primary_window ? primary_window->to_json() : OrderedJson(nullptr);
  j["secondaryWindow"] = secondary_window ? secondary_window->to_json() : OrderedJson(nullptr);
  j["credits"] = credits ? credits->to_json() : OrderedJson(nullptr);
  return j;
}

std::optional<AccountUsageV1> AccountUsageV1::from_json(const Json& value) {
  const Json* fetched = member(&value, "fetchedAt");
  const Json* allowed = member(&value, "allowed");
  const Json* reached = member(&value, "limitReached");
  if (!fetched || !fetched->is_string() || !allowed || !allowed->is_boolean() || !reached || !reached->is_boolean())
    return std::nullopt;
  AccountUsageV1 u;
  u.fetched_at = fetched->get<std::string>();
  u.allowed = allowed->get<bool>();
  u.limit_reached = reached->get<bool>();
  // Pairs each key with the field it fills, so both windows follow the same rule: missing or null
  // leaves the field empty.
  for (auto [key, slot] : {std::pair{"primaryWindow", &u.primary_window}, {"secondaryWindow", &u.secondary_window}}) {
    if (const Json* w = member(&value, key); w && !w->is_null()) {
      *slot = UsageWindowV1::from_json(*w);
      // An empty slot here means the window was present but malformed, which rejects the whole
      // record.
      if (!*slot) return std::nullopt;
    }
  }
  if (const Json* c = member(&value, "credits"); c && !c->is_null()) {
    u.credits = UsageCreditsV1::from_json(*c);
    if (!u.credits) return std::nullopt;
  }
  return u;
}

// ---- addresses ----------------------------------------------------------------------------------

std::string account_api_base() {
  if (const char* raw = std::getenv("TESSALY_ACCOUNT_API_BASE"); raw && core::is_valid_utf8(raw)) {
    std::string trimmed = core::trim(raw);
    if (!trimmed.empty()) return trimmed;
  }
  return core::build::kAccountApiBase;
}

std::string usage_url(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/wham/usage";
}

EndpointCheck check_credential_endpoint(std::string_view address) {
  auto url = core::parse_url(address);
  if (!url.ok()) {
    // A URL of another scheme is a URL all the same: it fails on the scheme, not the form.
    auto scheme = core::url_scheme(address);
    // An unparsable address with a scheme such as ftp gives NotSecure; one with http, https or no
    // recognisable scheme gives NotUrl.
    return scheme && *scheme != "http" && *scheme != "https" ? EndpointCheck::NotSecure : EndpointCheck::NotUrl;
  }
  if (url->scheme == "https") return EndpointCheck::Ok;
  // The whole host is compared, so a longer name that merely begins with localhost does not pass.
  if (url->host == "localhost" || url->host == "127.0.0.1" || url->host == "[::1]") return EndpointCheck::Ok;
  return EndpointCheck::NotSecure;
}

// ---- the request --------------------------------------------------------------------------------

std::optional<UsageWindowV1> parse_window(const Json* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  const Json* used = member(value, "used_percent");
  // used_percent is the one required value: without a number here there is no window, while the
  // other fields fall back to 0 or stay empty.
  if (used == nullptr || !used->is_number()) return std::nullopt;
  double rounded = std::round(used->get<double>());  // halves away from zero
  UsageWindowV1 w;
  // Clamped before the cast, because converting a double outside the range of the target type is
  // undefined. 12.5 becomes 13, 100.4 becomes 100 and -3 becomes 0.
  w.used_percent = static_cast<std::uint8_t>(rounded < 0 ? 0 : rounded > 100 ? 100 : rounded);
  w.limit_window_seconds = non_negative_or_zero(member(value, "limit_window_seconds"));
  w.reset_after_seconds = non_negative_or_zero(member(value, "reset_after_seconds"));
  if (const Json* at = member(value, "reset_at"); at && at->is_number_integer()) {
    // An unsigned number above the int64 maximum would turn negative when read as int64 and yield
    // a false date, so it leaves reset_at empty.
    if (!at->is_number_unsigned() ||
        at->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      w.reset_at = rfc3339_from_unix(at->get<std::int64_t>());
  }
  return w;
}

AccountUsageV1 usage_from_answer(const Json& body, std::string fetched_at) {
  AccountUsageV1 u;
  u.fetched_at = std::move(fetched_at);
  const Json* rate = member(&body, "rate_limit");
  // With rate_limit missing or not an object, both lookups get null and the record says allowed
  // and limit not reached.
  u.allowed = bool_or(member(rate, "allowed"), true);
  u.limit_reached = bool_or(member(rate, "limit_reached"), false);
  if (rate != nullptr) {
    u.primary_window = parse_window(member(rate, "primary_window"));
    u.secondary_window = parse_window(member(rate, "secondary_window"));
  }
  if (const Json* c = member(&body, "credits"); c && c->is_object()) {
    UsageCreditsV1 credits;
    credits.has_credits = bool_or(member(c, "has_credits"), false);
    credits.unlimited = bool_or(member(c, "unlimited"), false);
    // Only a string balance is taken; a number leaves it empty while the rest of the credits is
    // kept.
    if (const Json* b = member(c, "balance"); b && b->is_string()) credits.balance = b->get<std::string>();
    u.credits = credits;
  }
  return u;
}

bool header_value_safe(std::string_view value) {
  // Read as unsigned char so that UTF-8 bytes from 0x80 up pass; as signed char they would be
  // negative and count as control characters. Tab is refused too.
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

UsageFetch fetch_usage(std::string_view base, std::string_view access_token,
                       const std::optional<std::string>& account_id, milliseconds deadline) {
  using Kind = UsageFetchError::Kind;
  // A failure carries only the error and a success only the usage, so exactly one of the two is
  // set.
  auto fail = [](Kind kind, std::string message) {
    return UsageFetch{std::nullopt, UsageFetchError{kind, std::move(message)}};
  };
  const std::string address = usage_url(base);
  if (check_credential_endpoint(address) == EndpointCheck::NotSecure)
    return fail(Kind::Failed, "用量接口地址必须使用 HTTPS（本机回环除外）");

  if (!header_value_safe(access_token) || (account_id && !header_value_safe(*account_id)))
    return fail(Kind::Failed, "Codex 登录凭据含有换行等控制字符，未发送用量请求");

  http::HttpClientConfig config;
  config.timeouts = {milliseconds(5000), milliseconds(15000), milliseconds(8000)};
  config.proxy = http::proxy_from_environment();
  // Another address's answer (without the bearer) would be taken for this account's usage.
  config.follow_redirects = false;
  http::HttpClient client(config);
  http::HttpRequest request;
  request.method = "GET";
  request.url = address;
  request.headers = {{"Accept", "application/json"},
                     {"User-Agent", std::string(kCodexUserAgent)},
                     {"Authorization", "Bearer " + std::string(access_token)}};
  // A blank account id leaves the header out; otherwise the id is sent as given, not trimmed.
  if (account_id && !core::trim_view(*account_id).empty())
    request.headers.emplace_back("chatgpt-account-id", *account_id);
  request.overall_timeout = deadline;  // a service that trickles its answer is not waited for without end

  auto response = client.send(request);
  if (!response.ok()) return fail(Kind::Failed, "无法连接用量接口: " + response.error());
  const int status = response->status();
  // These two statuses get their own kind, so a caller can tell a login that must be renewed from
  // other failures.
  if (status == 401 || status == 403)
    return fail(Kind::AuthExpired, "Codex 登录状态已过期。请在终端运行 codex login 重新登录后，再回到此页导入");
  // Redirects reach this point as ordinary answers because following them is turned off above.
  if (status >= 300 && status < 400)
    return fail(Kind::Failed, "用量接口重定向到其他地址（HTTP " + std::to_string(status) + "），未采用其应答");
  if (status >= 400) return fail(Kind::Failed, "用量接口返回 HTTP " + std::to_string(status));
  // Reading one byte past the cap tells a full body from an oversized one: 1,048,576 bytes pass,
  // 1,048,577 are refused.
  auto body = response->read_up_to(kUsageBodyCap + 1);
  if (!body.ok()) return fail(Kind::Failed, "读取用量响应失败: " + body.error());
  if (body->size() > kUsageBodyCap) return fail(Kind::Failed, "用量响应超过安全大小限制");
  auto parsed = core::parse_json(*body);
  if (!parsed.ok()) return fail(Kind::Failed, "用量接口未返回有效 JSON");
  // Taken after the body was read and parsed, so fetched_at marks the arrival of the answer, not
  // the start of the request.
  auto now = rfc3339_now();
  if (!now.ok()) return fail(Kind::Failed, now.error());
  return UsageFetch{usage_from_answer(*parsed, std::move(now).value()), std::nullopt};
}

// ---- time stamps --------------------------------------------------------------------------------

std::optional<std::string> rfc3339_from_unix(std::int64_t seconds) {
  // These limits keep the year at four digits and also keep the negation below from overflowing at
  // the smallest int64.
  if (seconds < kFirstSecond || seconds > kLastSecond) return std::nullopt;
  // Rounds down before 1970 so that the rest stays within the day: -1 gives day -1 and rest 86399,
  // or 23:59:59 on 1969-12-31.
  std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  std::int64_t rest = seconds - days * 86400;
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  const auto r = static_cast<unsigned>(rest);  // 0..86399
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02uZ", static_cast<unsigned>(year), month, day, r / 3600,
                r / 60 % 60, r % 60);
  return std::string(buf);
}

core::Result<std::string> rfc3339_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  if (seconds < 0) seconds = 0;
  auto text = rfc3339_from_unix(seconds);
  if (!text) return core::err("生成当前时间失败");
  return *text;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  auto f = core::parse_rfc3339_fields(text);
  if (!f) return std::nullopt;
  // The offset is how far local time is ahead of UTC, so it is subtracted: 02:00:00 at +02:00 on
  // 1970-01-01 gives 7200 - 7200 = 0.
  const std::int64_t offset = (f->offset_negative ? -60 : 60) * static_cast<std::int64_t>(f->offset_minutes);
  return days_from_civil(f->year, static_cast<unsigned>(f->month), static_cast<unsigned>(f->day)) * 86400 +
         f->hour * 3600 + f->minute * 60 + f->second - offset;
}

}  // namespace tessaly::account
