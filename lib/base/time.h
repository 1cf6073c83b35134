// The local-time text the service writes in logs, metrics labels and shore messages: RFC 3339
// in the process's time zone, with the zone offset ("Z" when the offset is zero); and the short
// text of a duration that log lines and configuration errors show.
#pragma once

#include <chrono>
#include <string>

namespace plo {

// Appends the time as local RFC 3339 with milliseconds (2025-06-26T15:27:18.123+02:00) or in
// whole seconds (2025-06-26T15:27:18+02:00).
void AppendLocalTime(std::chrono::system_clock::time_point time, bool milliseconds,
                     std::string& out);

// The time as local RFC 3339 in whole seconds.
std::string FormatLocalTime(std::chrono::system_clock::time_point time);

// "1s", "250ms", "-5s", "1500us", "7ns", "0s": the duration as a whole number of the largest of
// the units s, ms, us and ns that holds it whole, written as a configuration would write it.
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace plo
