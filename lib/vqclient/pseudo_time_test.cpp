/*
 * Tests the text form against fixed time points with explicit offsets, and Local under a scoped TZ
 * so the result does not depend on the machine's zone.
 */
#include "lib/vqclient/pseudo_time.h"

#include <gtest/gtest.h>

#include "lib/base/testing/scoped_time_zone.h"
#include "lib/vqclient/json.h"

namespace plo::vqclient {
namespace {

using namespace std::chrono;

TEST(PseudoIso8601Time, ClockFieldsOfTheTimesOwnZoneWithALiteralZ) {
  struct Case {
    const char* name;
    PseudoIso8601Time time;
    const char* text;
  };
  // 2025-01-02 01:04:05.678901 UTC, read two hours east of UTC.
  const auto utc = sys_days(year(2025) / 1 / 2) + 1h + 4min + 5s + 678901us;
  // West across midnight: 01:04 UTC minus five hours is 20:04 of the day before, so the date moves
  // back too; .999999 seconds prints 999, not 000 of the next second.
  const Case cases[] = {
      {"two hours east, not shifted to UTC", {utc, hours(2)}, "2025-01-02T03:04:05.678Z"},
      {"UTC", {utc, 0s}, "2025-01-02T01:04:05.678Z"},
      {"west across midnight", {utc, -hours(5)}, "2025-01-01T20:04:05.678Z"},
      {"year 1 without leading zeros", {sys_days(year(1) / 1 / 1), 0s}, "1-01-01T00:00:00.000Z"},
      {"milliseconds truncated",
       {sys_days(year(2024) / 3 / 5) + 999999us, 0s},
       "2024-03-05T00:00:00.999Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.time.PseudoISO8601String(), c.text) << c.name;
  }
}

TEST(PseudoIso8601Time, LocalHonoursTZAndJSONIsTheQuotedText) {
  const auto utc = sys_days(year(2025) / 1 / 2) + 1h + 4min + 5s + 678ms;
  PseudoIso8601Time local;
  {
    // Local reads the offset inside this block; WriteJSON afterwards uses only the stored fields,
    // not TZ.
    const ScopedTimeZone zone("EET-2");  // two hours east of UTC, no daylight saving
    local = PseudoIso8601Time::Local(utc);
  }
  EXPECT_EQ(local.Offset, hours(2));
  JSONWriter w;
  local.WriteJSON(w);
  EXPECT_EQ(w.Take(), "\"2025-01-02T03:04:05.678Z\"");
}

}  // namespace
}  // namespace plo::vqclient
