/*
 * Writes a time as local RFC 3339 text, built from localtime_r's broken-down fields and the zone
 * offset they report. Writes a duration in the largest unit that divides it exactly.
 */
#include "lib/base/time.h"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <iterator>
#include <string_view>
#include <utility>

namespace plo {

namespace {

constexpr int kSecondsPerMinute = 60;
constexpr int kMinutesPerHour = 60;
constexpr int kTmYearBase = 1900;

// The units of DurationText, largest first, as a configured duration writes them.
constexpr std::array<std::pair<std::string_view, int64_t>, 3> kDurationTextUnits{{
    {"s", 1'000'000'000},
    {"ms", 1'000'000},
    {"us", 1'000},
}};

}  // namespace

void AppendLocalTime(std::chrono::system_clock::time_point time, bool milliseconds,
                     std::string& out) {
  using namespace std::chrono;
  // Flooring keeps time - seconds in [0, 1s), so the milliseconds are never negative, even for
  // times before the epoch.
  const auto seconds = floor<std::chrono::seconds>(time);
  const std::time_t t = system_clock::to_time_t(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  auto it = std::back_inserter(out);
  fmt::format_to(it, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + kTmYearBase,
                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (milliseconds) {
    fmt::format_to(it, ".{:03}", duration_cast<std::chrono::milliseconds>(time - seconds).count());
  }
  // tm_gmtoff is seconds east of UTC: -19800 gives -330 minutes, written as "-05:30".
  const long offsetMinutes = local.tm_gmtoff / kSecondsPerMinute;
  if (offsetMinutes == 0) {
    out += 'Z';
    return;
  }
  const long magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  fmt::format_to(it, "{}{:02}:{:02}", offsetMinutes < 0 ? '-' : '+', magnitude / kMinutesPerHour,
                 magnitude % kMinutesPerHour);
}

std::string FormatLocalTime(std::chrono::system_clock::time_point time) {
  std::string out;
  AppendLocalTime(time, false, out);
  return out;
}

std::string DurationText(std::chrono::nanoseconds d) {
  // Units are tried largest first. 1500us is 1,500,000ns, which is not whole seconds or
  // milliseconds but is whole microseconds, so it gives "1500us". Zero divides by every unit and
  // gives "0s".
  for (const auto& [unit, nanoseconds] : kDurationTextUnits) {
    if (d.count() % nanoseconds == 0) return fmt::format("{}{}", d.count() / nanoseconds, unit);
  }
  return fmt::format("{}ns", d.count());
}

}  // namespace plo
