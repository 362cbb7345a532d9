/*
 * Checks that now_rfc3339 writes a time point as UTC with a "+00:00" offset and a fractional part
 * of zero, three, six or nine digits. The cases pin the fewest digits that still hold the
 * sub-second value exactly, and dates at the epoch, on a leap day and just before 1970. The last
 * test checks only the shape of the current time, since its value cannot be fixed.
 */
#include "store/rfc3339.hpp"

#include <gtest/gtest.h>

namespace velmor::store {
namespace {
using namespace std::chrono;

TEST(Rfc3339, FractionDigitsAsTheValueNeeds) {
  // 2026-03-05T07:08:09 UTC
  const sys_seconds base = sys_days{year{2026} / March / 5} + hours{7} + minutes{8} + seconds{9};
  struct Case {
    long long ns;
    const char* want;
  } cases[] = {
      {0, "2026-03-05T07:08:09+00:00"},
      {250'000'000, "2026-03-05T07:08:09.250+00:00"},
      {250'100'000, "2026-03-05T07:08:09.250100+00:00"},
      {250'100'300, "2026-03-05T07:08:09.250100300+00:00"},
      {1'000'000, "2026-03-05T07:08:09.001+00:00"},
      {1'000, "2026-03-05T07:08:09.000001+00:00"},
      {1, "2026-03-05T07:08:09.000000001+00:00"},
      {999'999'999, "2026-03-05T07:08:09.999999999+00:00"},
  };
  for (const auto& c : cases) {
    // The cast is to system_clock's own duration; a clock coarser than nanoseconds would truncate
    // the smaller cases.
    system_clock::time_point t = time_point_cast<system_clock::duration>(base + nanoseconds{c.ns});
    EXPECT_EQ(now_rfc3339(t), c.want) << c.ns;
  }
}

TEST(Rfc3339, CalendarEdges) {
  EXPECT_EQ(now_rfc3339(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(now_rfc3339(sys_days{year{2024} / February / 29} + hours{23} + minutes{59} + seconds{59}),
            "2024-02-29T23:59:59+00:00");
  // Before 1970 the sub-second part still counts forward within its second.
  EXPECT_EQ(now_rfc3339(system_clock::time_point{} - milliseconds{750}), "1969-12-31T23:59:59.250+00:00");
}

TEST(Rfc3339, NowHasTheShape) {
  std::string s = now_rfc3339();
  ASSERT_GE(s.size(), 25u);
  EXPECT_EQ(s.substr(s.size() - 6), "+00:00");
  EXPECT_EQ(s[10], 'T');
  // 25 is the length of "YYYY-MM-DDTHH:MM:SS+00:00"; the rest is a dot plus 3, 6 or 9 digits.
  size_t frac = s.size() - 25;  // "." plus digits
  EXPECT_TRUE(frac == 0 || frac == 4 || frac == 7 || frac == 10) << s;
}

}  // namespace
}  // namespace velmor::store
