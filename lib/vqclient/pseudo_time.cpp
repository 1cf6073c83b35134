/*
 * Turns a time point and its zone offset into the VQ text: Local takes the offset from
 * localtime_r, and Format shifts the time by that offset and prints the clock fields into a fixed
 * stack buffer. The string and JSON paths both use the same Format.
 */
#include "lib/vqclient/pseudo_time.h"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <string_view>

#include "lib/vqclient/json.h"

namespace plo::vqclient {

PseudoIso8601Time PseudoIso8601Time::Local(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm fields{};
  // tm_gmtoff is the offset in force at that instant, so a time on the other side of a
  // daylight-saving change gets its own offset.
  localtime_r(&seconds, &fields);
  return {.Time = std::chrono::floor<std::chrono::microseconds>(t),
          .Offset = std::chrono::seconds(fields.tm_gmtoff)};
}

namespace {

// Room for the text of any year a microsecond time point reaches ("-294247-01-10T04:00:54.775Z").
constexpr size_t kMaxTextSize = 40;
using TextBuffer = std::array<char, kMaxTextSize>;

// Writes the text into buffer and returns it; no allocation (it is written into every message).
std::string_view Format(const PseudoIso8601Time& t, TextBuffer& buffer) {
  using namespace std::chrono;
  // The offset is added before splitting into days, so the fields are those of the zone; floor
  // rather than truncation keeps times before 1970 on the right day.
  const PseudoIso8601Time::TimePoint clock = t.Time + t.Offset;
  const sys_days day = floor<days>(clock);
  const year_month_day date(day);
  const hh_mm_ss<microseconds> timeOfDay(clock - day);
  const auto result = fmt::format_to_n(
      buffer.data(), buffer.size(), "{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z",
      static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
      static_cast<unsigned>(date.day()), timeOfDay.hours().count(), timeOfDay.minutes().count(),
      timeOfDay.seconds().count(), duration_cast<milliseconds>(timeOfDay.subseconds()).count());
  return {buffer.data(), result.out};
}

}  // namespace

std::string PseudoIso8601Time::PseudoISO8601String() const {
  TextBuffer buffer;
  return std::string(Format(*this, buffer));
}

void PseudoIso8601Time::WriteJSON(JSONWriter& w) const {
  TextBuffer buffer;
  w.String(Format(*this, buffer));
}

}  // namespace plo::vqclient
