/*
 * Turns clock readings into decimal Unix seconds or RFC 3339 text in UTC, and reads RFC 3339 text
 * back into its parts. The functions taking a time point do the work; those without arguments pass
 * them the current system time. Reading is one left-to-right pass that gives up at the first
 * mismatch and reports the zone offset without applying it.
 */
#include "core/timestamps.hpp"

#include <fmt/format.h>

namespace tessaly::core {

using namespace std::chrono;

std::string unix_timestamp_at(system_clock::time_point when) {
  auto secs = duration_cast<seconds>(when.time_since_epoch()).count();
  // The cast truncates toward zero, so half a second before the epoch already counts as 0 seconds;
  // the raw count catches that case too.
  if (when.time_since_epoch().count() < 0 || secs < 0) return "0";
  return std::to_string(secs);
}

std::string unix_timestamp() { return unix_timestamp_at(system_clock::now()); }

Result<std::string> rfc3339_at(system_clock::time_point when) {
  auto ns_since = duration_cast<nanoseconds>(when.time_since_epoch());
  // floor rounds toward the past, so the time within the day stays non-negative even before 1970,
  // where truncation would pick the following day.
  auto day_point = floor<days>(sys_time<nanoseconds>(ns_since));
  year_month_day ymd{day_point};
  auto in_day = sys_time<nanoseconds>(ns_since) - day_point;
  hh_mm_ss<nanoseconds> hms{in_day};
  int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) return err(fmt::format("生成验证时间失败: year {} is out of range", year));
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  auto frac = hms.subseconds().count();
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 1500000 ns becomes "001500000" and then
    // ".0015".
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  text += "Z";
  return text;
}

Result<std::string> rfc3339_timestamp() { return rfc3339_at(system_clock::now()); }

std::optional<Rfc3339Fields> parse_rfc3339_fields(std::string_view t) {
  auto digits = [&](std::size_t at, std::size_t n, int& out) {
    if (at + n > t.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  Rfc3339Fields f;
  // The size test comes before the first direct index. 20 is the 19 fixed characters plus at least
  // one for the zone.
  if (!digits(0, 4, f.year) || t.size() < 20 || t[4] != '-' || !digits(5, 2, f.month) || t[7] != '-' ||
      !digits(8, 2, f.day) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(11, 2, f.hour) ||
      t[13] != ':' || !digits(14, 2, f.minute) || t[16] != ':' || !digits(17, 2, f.second))
    return std::nullopt;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (f.year % 4 == 0 && f.year % 100 != 0) || f.year % 400 == 0;
  // The month is checked first because it indexes kDays. February has 29 there, so common years
  // need the separate leap test.
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > kDays[f.month - 1] ||
      (f.month == 2 && f.day == 29 && !leap) || f.hour > 23 || f.minute > 59 || f.second > 60)
    return std::nullopt;
  std::size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') f.fraction += t[i++];
    if (f.fraction.empty()) return std::nullopt;
  }
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    int oh, om;
    if (!digits(i + 1, 2, oh) || i + 3 >= t.size() || t[i + 3] != ':' || !digits(i + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // The sign is stored apart from the amount: "-05:30" gives 330 with the flag set, and "-00:00"
    // stays distinct from "+00:00".
    f.offset_negative = t[i] == '-';
    f.offset_minutes = oh * 60 + om;
    i += 6;
  } else {
    return std::nullopt;
  }
  // Text after the zone makes the whole value invalid.
  if (i != t.size()) return std::nullopt;
  return f;
}

}  // namespace tessaly::core
