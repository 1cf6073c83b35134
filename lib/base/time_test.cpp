/*
 * Checks the RFC 3339 text of one fixed instant under several POSIX time zones, with and without
 * milliseconds, and checks the unit that DurationText picks.
 */
#include "lib/base/time.h"

#include <gtest/gtest.h>

#include "lib/base/testing/scoped_time_zone.h"

namespace plo {
namespace {

using std::chrono::sys_days;
using std::chrono::system_clock;

// 2025-06-26T13:27:18.123Z
const system_clock::time_point kTime = sys_days{std::chrono::year{2025} / 6 / 26} +
                                       std::chrono::hours(13) + std::chrono::minutes(27) +
                                       std::chrono::seconds(18) + std::chrono::milliseconds(123);

struct TimeCase {
  const char* tz;
  bool milliseconds;
  const char* want;
};

class LocalTimeTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(LocalTimeTest, WritesRFC3339WithZoneOffset) {
  ScopedTimeZone zone(GetParam().tz);
  std::string out;
  AppendLocalTime(kTime, GetParam().milliseconds, out);
  EXPECT_EQ(out, GetParam().want);
  // FormatLocalTime writes whole seconds only, so it is compared just in the cases without
  // milliseconds.
  if (!GetParam().milliseconds) {
    EXPECT_EQ(FormatLocalTime(kTime), GetParam().want);
  }
}

// POSIX TZ offsets count west of UTC, so "CET-2" means +02:00 and "XYZ+5:30" gives 13:27 minus
// 5:30, which is 07:57. The CEST rule is in force in June, giving +02:00.
INSTANTIATE_TEST_SUITE_P(
    Zones, LocalTimeTest,
    ::testing::Values(TimeCase{"UTC0", true, "2025-06-26T13:27:18.123Z"},
                      TimeCase{"UTC0", false, "2025-06-26T13:27:18Z"},
                      TimeCase{"CET-2", true, "2025-06-26T15:27:18.123+02:00"},
                      TimeCase{"XYZ+5:30", true, "2025-06-26T07:57:18.123-05:30"},
                      TimeCase{"CET-1CEST,M3.5.0,M10.5.0/3", false, "2025-06-26T15:27:18+02:00"},
                      TimeCase{"<-0330>3:30", false, "2025-06-26T09:57:18-03:30"}));

TEST(DurationText, WritesTheLargestWholeUnit) {
  using namespace std::chrono_literals;
  // 1001ms is not a whole number of seconds, so it stays in ms. 1176h has no unit larger than s,
  // so it is written as 4233600s.
  const struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},        {1s, "1s"},     {90s, "90s"},   {-5s, "-5s"},       {250ms, "250ms"},
      {1500us, "1500us"}, {10ns, "10ns"}, {-1ns, "-1ns"}, {1001ms, "1001ms"}, {1176h, "4233600s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace plo
