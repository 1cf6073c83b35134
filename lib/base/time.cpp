#include "lib/base/time.h"

#include <fmt/format.h>

#include <ctime>
#include <iterator>

namespace plo {

namespace {

constexpr int kSecondsPerMinute = 60;
constexpr int kMinutesPerHour = 60;
constexpr int kTmYearBase = 1900;

}  // namespace

void AppendLocalTime(std::chrono::system_clock::time_point time, bool milliseconds,
                     std::string& out) {
  using namespace std::chrono;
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

}  // namespace plo
