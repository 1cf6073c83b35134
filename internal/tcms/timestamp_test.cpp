/*
 * Checks ParseTimestamp against accepted and rejected texts, the first and last years it allows,
 * the inner SplitDateTimeFromZoneOffset step, and how a parsed time is written back in UTC.
 * Expected times are built in UTC, so each accepted case also checks that the offset was
 * subtracted.
 */
#include "internal/tcms/timestamp.h"

#include <gtest/gtest.h>

#include "lib/base/testing/error_matchers.h"
#include "lib/enumeration/builders.h"

namespace plo::tcms {
namespace {

using namespace std::chrono;

// 2024-03-05 at the given UTC time of day.
system_clock::time_point Utc(hours h, minutes m, seconds s, nanoseconds fraction = {}) {
  // Negative hours step back into 2024-03-04, which the +12 case relies on.
  return time_point_cast<system_clock::duration>(sys_days{year{2024} / March / 5} + h + m + s +
                                                 fraction);
}

TEST(ParseTimestampTest, AcceptedForms) {
  struct Case {
    std::string text;
    system_clock::time_point utc;
    minutes offset;
  };
  const std::vector<Case> cases = {
      {"2024-03-05T08:09:10Z", Utc(8h, 9min, 10s), 0min},
      {"2024-03-05T08:09:10.123+02", Utc(6h, 9min, 10s, 123ms), 120min},
      {"2024-03-05T08:09:10.123+2", Utc(6h, 9min, 10s, 123ms), 120min},
      {"2024-03-05T08:09:10-01", Utc(9h, 9min, 10s), -60min},
      {"2024-03-05T08:09:10+", Utc(8h, 9min, 10s), 0min},
      {"2024-03-05T08:09:10+00", Utc(8h, 9min, 10s), 0min},
      {"2024-03-05T8:09:10Z", Utc(8h, 9min, 10s), 0min},
      {"2024-03-05T08:09:10,5Z", Utc(8h, 9min, 10s, 500ms), 0min},
      {"2024-03-05T08:09:10.1234567891234Z", Utc(8h, 9min, 10s, 123456789ns), 0min},
      {"2024-03-05T01:00:00+12", Utc(-11h, 0min, 0s), 720min},
  };
  for (const auto& c : cases) {
    auto parsed = ParseTimestamp(c.text);
    ASSERT_OK(parsed) << c.text;
    EXPECT_EQ(parsed->Time, c.utc) << c.text;
    EXPECT_EQ(parsed->Offset, c.offset) << c.text;
  }
}

// The limits apply to the written year, not to the UTC result. 1678-01-01 at +23 is 1677-12-31
// 01:00 UTC and is still accepted. The last moment of 2261 at -23 lands on 2262-01-01
// 22:59:59.999999999.
TEST(ParseTimestampTest, FirstAndLastYearsThatATimePointHolds) {
  auto first = ParseTimestamp("1678-01-01T00:00:00+23");
  ASSERT_OK(first);
  EXPECT_EQ(first->Time, sys_days{1677y / 12 / 31} + 1h);
  auto last = ParseTimestamp("2261-12-31T23:59:59.999999999-23");
  ASSERT_OK(last);
  EXPECT_EQ(last->Time, sys_days{2262y / 1 / 1} + 22h + 59min + 59s + 999999999ns);
}

TEST(ParseTimestampTest, RejectedForms) {
  struct Case {
    std::string text;
    std::string error;  // the full text, or empty when only failure is asserted
  };
  // Splitting errors quote the input. TimeReader messages quote the rewritten text, as the 2624
  // case shows with +0000 where Z was written. The 1677 and 2262 cases fail on the written year
  // even where the UTC moment would fit.
  const std::vector<Case> cases = {
      {"2024-03-05 08:09:10Z",
       "expected to be split in 2 on 'T' for timestamp: 2024-03-05 08:09:10Z"},
      {"2024-03-05T08:09:10TZ",
       "expected to be split in 2 on 'T' for timestamp: 2024-03-05T08:09:10TZ"},
      {"2024-03-05T08:09:10", "timeStamp should contain either + - or Z for timezone symbol"},
      {"2024-03-05T08:09:10+02+03",
       "expected time part to be split in 2 on zone offset indicator '+': [08:09:10 02 03]"},
      {"2024-03-05T08:09:10ZZ",
       "expected time part to be split in 2 on zone offset indicator 'Z': [08:09:10  ]"},
      {"2024-03-05T08:09:10+02:00", "parsing \"02:00\": invalid syntax"},
      {"2024-03-05T08:09:10+0200", ""},
      {"2024-03-05T08:09:10+-2", ""},
      {"2024-03-05T08:09:10.Z", ""},
      {"2024-02-30T08:09:10Z", ""},
      {"2023-02-29T08:09:10Z", ""},
      {"2024-13-05T08:09:10Z", ""},
      {"2024-03-05T24:00:00Z", ""},
      {"2024-03-05T08:60:00Z", ""},
      {"24-03-05T08:09:10Z", ""},
      {"2024-3-05T08:09:10Z", ""},
      {"2024-03-05T08:09Z", ""},
      {"2024-03-05T08:09:10+24", ""},
      // Outside what a time point holds: once read as a wrapped-around time.
      {"2624-12-31T23:59:59.999999999Z",
       "parsing time \"2624-12-31T23:59:59.999999999 +0000\": year out of range"},
      {"1677-12-31T23:59:59-23", ""},
      {"2262-01-01T00:00:00+01", ""},
  };
  for (const auto& c : cases) {
    auto parsed = ParseTimestamp(c.text);
    ASSERT_FALSE(parsed) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(parsed.error().Message(), c.error) << c.text;
    }
  }
  // The offset +0200 reads as 200 hours and is rewritten as +20000, and its surplus digit is what
  // fails.
  EXPECT_EQ(ParseTimestamp("2024-03-05T08:09:10+0200").error().Message(),
            "parsing time \"2024-03-05T08:09:10 +20000\": extra text \"0\"");
}

TEST(SplitDateTimeFromZoneOffsetTest, Parts) {
  // With - as the separator the sign is not part of the piece, so the hours come back as 11, not
  // -11. A Z with nothing after it gives 0, and a text without the separator fails.
  auto split = SplitDateTimeFromZoneOffset("2024-03-05", "08:09:10.5-11", "-");
  ASSERT_OK(split);
  EXPECT_EQ(split->DateTime, "2024-03-05T08:09:10.5");
  EXPECT_EQ(split->OffsetHours, 11);
  auto zulu = SplitDateTimeFromZoneOffset("2024-03-05", "08:09:10Z", "Z");
  ASSERT_OK(zulu);
  EXPECT_EQ(zulu->OffsetHours, 0);
  EXPECT_FALSE(SplitDateTimeFromZoneOffset("2024-03-05", "08:09:10", "Z"));
}

TEST(ParseTimestampTest, ParsedLocalTimeIsWrittenInUtc) {
  auto parsed = ParseTimestamp("2024-03-05T10:09:10.9999+02");
  ASSERT_OK(parsed);
  // The written text keeps three fraction digits and drops the rest, so .9999 becomes .999 instead
  // of rounding up to the next second.
  EXPECT_EQ(enumeration::FormatCreatedTime(parsed->Time), "2024-03-05T08:09:10.999Z");
}

}  // namespace
}  // namespace plo::tcms
