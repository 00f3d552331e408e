#include "core/timestamps.hpp"

#include <fmt/format.h>

namespace tessaly::core {

using namespace std::chrono;

std::string unix_timestamp_at(system_clock::time_point when) {
  auto secs = duration_cast<seconds>(when.time_since_epoch()).count();
  if (when.time_since_epoch().count() < 0 || secs < 0) return "0";
  return std::to_string(secs);
}

std::string unix_timestamp() { return unix_timestamp_at(system_clock::now()); }

Result<std::string> rfc3339_at(system_clock::time_point when) {
  auto ns_since = duration_cast<nanoseconds>(when.time_since_epoch());
  auto day_point = floor<days>(sys_time<nanoseconds>(ns_since));
  year_month_day ymd{day_point};
  auto in_day = sys_time<nanoseconds>(ns_since) - day_point;
  hh_mm_ss<nanoseconds> hms{in_day};
  int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) return err(fmt::format("生成验证时间失败: year {} is out of range", year));
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, static_cast<unsigned>(ymd.month()),
                                 static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                                 hms.seconds().count());
  auto frac = hms.subseconds().count();
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  text += "Z";
  return text;
}

Result<std::string> rfc3339_timestamp() { return rfc3339_at(system_clock::now()); }

}  // namespace tessaly::core
