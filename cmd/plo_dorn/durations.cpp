/*
 * Checks configured durations against the limits of durations.h and collects each refused one with
 * its key and an error naming the value and what is accepted. Each Refused* function returns
 * nothing when its feature is off; otherwise it builds ConfiguredDuration values and runs them
 * through CheckIntervals, which keeps only those CheckInterval fails. The state intervals are
 * gathered by letting the states section describe itself to EnabledStateIntervals.
 */
#include "cmd/plo_dorn/durations.h"

#include <fmt/format.h>

#include <utility>

#include "lib/base/time.h"
#include "lib/configloader/value.h"

namespace plo::entry {

namespace {

using configloader::ChildPath;

// The interval keys of the enabled state tasks, found through the section's own description so
// that every task of it is covered.
struct EnabledStateIntervals {
  std::vector<ConfiguredDuration> Intervals;

  // Called by Describe once per state task with its key; a disabled task adds no interval.
  template <typename State>
  void operator()(std::string_view key, const State& state) {
    if (state.Disabled) return;
    Intervals.push_back({ChildPath(ChildPath("states", key), "interval"), state.Interval});
  }
};

Error CheckTTL(const ConfiguredDuration& ttl) {
  // Both ends are inclusive. 49 days is 4,233,600,000 ms, which fits in 32 bits (4,294,967,296);
  // 50 days (4,320,000,000 ms) would not.
  if (ttl.Value >= kMinimumTTL && ttl.Value <= kMaximumTTL) return {};
  return Error::New(fmt::format(
      "{} is {}: a time-to-live must be {} to {} days ({}h); it is sent as a 32-bit count of "
      "milliseconds, in which 0 means none",
      ttl.Key, DurationText(ttl.Value), DurationText(kMinimumTTL), kMaximumTTL.count(),
      std::chrono::duration_cast<std::chrono::hours>(kMaximumTTL).count()));
}

std::vector<RefusedDuration> CheckIntervals(std::vector<ConfiguredDuration> intervals) {
  std::vector<RefusedDuration> refused;
  for (ConfiguredDuration& interval : intervals) {
    // The key can be moved because intervals is a by-value copy that is not used afterwards.
    if (Error err = CheckInterval(interval)) refused.push_back({std::move(interval.Key), err});
  }
  return refused;
}

}  // namespace

Error CheckInterval(const ConfiguredDuration& interval) {
  // Exactly 1ms passes; 999µs is refused.
  if (interval.Value >= kMinimumInterval) return {};
  return Error::New(fmt::format("{} is {}: a periodic interval must be at least {}", interval.Key,
                                DurationText(interval.Value), DurationText(kMinimumInterval)));
}

std::vector<RefusedDuration> RefusedChainMonitoringDurations(const config::Config& cfg) {
  // Zero or below is the spooler's default.
  if (!cfg.ChainMonitoring || cfg.ChainMonitoring->IsDisabled ||
      cfg.ChainMonitoring->FlushInterval <= std::chrono::nanoseconds::zero()) {
    return {};
  }
  return CheckIntervals({{"chainmonitoring.flush_interval", cfg.ChainMonitoring->FlushInterval}});
}

std::vector<RefusedDuration> RefusedStateDurations(const config::Config& cfg) {
  if (cfg.Features.VQClientDisabled) return {};
  EnabledStateIntervals states;
  config::StatesConfig(cfg.States).Describe(states);
  return CheckIntervals(std::move(states.Intervals));
}

std::vector<RefusedDuration> RefusedRollingStockInformationDurations(const config::Config& cfg) {
  if (!cfg.Features.RollingStockInformation) return {};
  std::vector<RefusedDuration> refused =
      CheckIntervals({{"rollingstock_information.interval", cfg.RollingStockInformation.Interval}});
  const ConfiguredDuration ttl{"rollingstock_information.ttl", cfg.RollingStockInformation.TTL};
  // The TTL has its own range, so it does not go through CheckIntervals. A refused TTL comes after
  // a refused interval.
  if (Error err = CheckTTL(ttl)) refused.push_back({ttl.Key, std::move(err)});
  return refused;
}

}  // namespace plo::entry
