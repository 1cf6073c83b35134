#include "lib/vqclient/pseudo_time.h"

#include <fmt/format.h>

#include <ctime>

#include "lib/vqclient/json.h"

namespace plo::vqclient {

PseudoIso8601Time PseudoIso8601Time::Local(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm fields{};
  localtime_r(&seconds, &fields);
  return {.time = std::chrono::floor<std::chrono::microseconds>(t),
          .offset = std::chrono::seconds(fields.tm_gmtoff)};
}

std::string PseudoIso8601Time::PseudoISO8601String() const {
  using namespace std::chrono;
  const TimePoint clock = time + offset;
  const sys_days day = floor<days>(clock);
  const year_month_day date(day);
  const hh_mm_ss<microseconds> timeOfDay(clock - day);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     timeOfDay.hours().count(), timeOfDay.minutes().count(),
                     timeOfDay.seconds().count(),
                     duration_cast<milliseconds>(timeOfDay.subseconds()).count());
}

void PseudoIso8601Time::WriteJSON(JSONWriter& w) const { w.String(PseudoISO8601String()); }

}  // namespace plo::vqclient
