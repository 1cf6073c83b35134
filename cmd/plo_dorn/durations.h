// The configured durations the service refuses to start with: a periodic interval below 1ms
// (nothing needs one, and such a task floods the broker or VQ) and a time-to-live the
// rolling-stock-information message cannot carry. The entry and plo_dorn-check both ask here.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config.h"
#include "lib/base/error.h"

namespace plo::entry {

// The fatal start-up message for a refused duration; the error names the key and the value.
inline constexpr std::string_view kDurationOutOfRange = "configured duration out of range";

// The shortest interval of a periodic task.
inline constexpr std::chrono::milliseconds kMinimumInterval{1};
// The time-to-live travels as a 32-bit count of milliseconds, in which 0 means none.
inline constexpr std::chrono::milliseconds kMinimumTTL{1};
inline constexpr std::chrono::days kMaximumTTL{49};

// A duration of the configuration and its key.
struct ConfiguredDuration {
  std::string Key;
  std::chrono::nanoseconds Value{};
};

// A configured duration the service refuses.
struct RefusedDuration {
  std::string Key;
  plo::Error Error;  // names the key, the value and what is accepted
};

// Fails when the interval is below kMinimumInterval.
Error CheckInterval(const ConfiguredDuration& interval);

// The durations the service refuses among those cfg puts to use, by the part of the start that
// uses them (the measurement files' frequencies are known once the files are loaded; see
// findEnumerationFileFrequency):
// the chain-monitoring flush interval, when chain monitoring runs and the interval is set;
std::vector<RefusedDuration> RefusedChainMonitoringDurations(const config::Config& cfg);
// the interval of every enabled state task, when the VQ client is on;
std::vector<RefusedDuration> RefusedStateDurations(const config::Config& cfg);
// rollingstock_information.interval and .ttl, when that feature is on.
std::vector<RefusedDuration> RefusedRollingStockInformationDurations(const config::Config& cfg);

}  // namespace plo::entry
