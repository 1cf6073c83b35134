// A point in time together with the zone offset it is read in, written for VQ as
// year-month-dayThour:minute:second.millisecondsZ with the clock fields of that zone: the
// trailing Z is written whatever the zone is, and nothing is converted to UTC.
#pragma once

#include <chrono>
#include <string>

namespace plo::vqclient {

class JSONWriter;

struct PseudoIso8601Time {
  // Microseconds reach from before year 1 to after year 9999 (nanoseconds do not).
  using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

  TimePoint Time;
  std::chrono::seconds Offset{0};  // east of UTC

  // t in the service's local time zone (TZ honoured), with the offset in force at t.
  static PseudoIso8601Time Local(std::chrono::system_clock::time_point t);
  // The local time now.
  static PseudoIso8601Time Now() { return Local(std::chrono::system_clock::now()); }

  // "%d-%02d-%02dT%02d:%02d:%02d.%03dZ" of the clock fields in the time's own zone; the
  // milliseconds truncated, the year without leading zeros.
  std::string PseudoISO8601String() const;
  void WriteJSON(JSONWriter& w) const;
};

}  // namespace plo::vqclient
