/*
 * Formats a system-clock time as an RFC 3339 timestamp in UTC with a "+00:00" offset. The fraction
 * of a second is dropped when it is zero, or else written with 3, 6 or 9 digits. The no-argument
 * form formats the current time.
 */
#include "store/rfc3339.hpp"

#include <cstdio>

namespace velmor::store {

std::string now_rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Flooring to days, not truncating, keeps times before the epoch on the right calendar day, so
  // the time within the day stays under 24 hours.
  auto day = floor<days>(t);
  year_month_day ymd{sys_days{day.time_since_epoch()}};
  auto in_day = ns - duration_cast<nanoseconds>(day.time_since_epoch());
  hh_mm_ss<nanoseconds> hms{in_day};
  long long frac = hms.subseconds().count();

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  if (frac != 0) {
    // The fewest exact digits: 250000000 ns gives ".250", 2000 ns gives ".000002", 1500 ns gives
    // ".000001500".
    if (frac % 1000000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%03lld", frac / 1000000);
    else if (frac % 1000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%06lld", frac / 1000);
    else
      n = std::snprintf(buf, sizeof buf, ".%09lld", frac);
    out.append(buf, static_cast<size_t>(n));
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() { return now_rfc3339(std::chrono::system_clock::now()); }

}  // namespace velmor::store
