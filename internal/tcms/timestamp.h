// The timestamps TCMS writes into its messages (snapshot header times, event activation and
// deactivation times): a date, T, a time of day with an optional fraction, and a zone that is
// either Z or a sign followed by a whole number of hours (no minutes, no colon).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace plo::tcms {

// A moment together with the fixed offset from UTC it was written in.
struct Timestamp {
  std::chrono::system_clock::time_point Time;
  std::chrono::minutes Offset{0};
};

// 2024-03-05T08:09:10.123+02 gives 06:09:10.123 UTC with offset +02:00. Changes nothing and
// reports every problem as an error.
Result<Timestamp> ParseTimestamp(std::string_view text);

struct DateTimeAndOffset {
  // The date part, T, and the time part without its zone.
  std::string DateTime;
  // Hours; 0 when the separator is not followed by a number.
  int64_t OffsetHours = 0;
};

// The inner step of ParseTimestamp: splits the time part at the zone separator (+, - or Z).
Result<DateTimeAndOffset> SplitDateTimeFromZoneOffset(std::string_view datePart,
                                                      std::string_view timePart,
                                                      std::string_view separator);

}  // namespace plo::tcms
