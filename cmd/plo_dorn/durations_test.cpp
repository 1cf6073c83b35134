/*
 * Tests that the three refusal checks name each refused duration key with its value and reason,
 * and that `CheckInterval` accepts 1ms and more. `Valid` builds a configuration that passes every
 * check. Each table case edits a fresh copy, gathers the refusals in start order through
 * `Refused`, and compares them one by one with the expected message prefixes.
 */
#include "cmd/plo_dorn/durations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "lib/base/testing/error_matchers.h"

namespace plo::entry {
namespace {

using namespace std::chrono_literals;

// Every periodic task on, with intervals and a time-to-live the service takes.
config::Config Valid() {
  config::Config cfg = config::NewConfig();
  cfg.ChainMonitoring.emplace();
  cfg.ChainMonitoring->FlushInterval = 10s;
  cfg.Features.RollingStockInformation = true;
  cfg.RollingStockInformation.Interval = 30s;
  // 60s lies inside the accepted time-to-live range of 1ms to 49 days.
  cfg.RollingStockInformation.TTL = 60s;
  config::StatesConfig& s = cfg.States;
  // Only the seven states of type `StateConfig` are set here; door lock state is a different type
  // and is set on its own below.
  for (config::StateConfig* state :
       {&s.ExternalDisplayText, &s.TravelInformationSwitch, &s.NearStop, &s.InsideTemperature,
        &s.OutsideTemperature, &s.SpeedOverGround, &s.RollingStockComposition}) {
    state->Interval = 1s;
  }
  // Exactly the lower bound, so `Valid` passing also shows that 1ms itself is accepted.
  s.DoorLockState.Interval = 1ms;
  return cfg;
}

// What each part of the start refuses, in start order.
std::vector<RefusedDuration> Refused(const config::Config& cfg) {
  std::vector<RefusedDuration> refused;
  // Chain monitoring, then states, then rolling-stock information: the expected lists below rely
  // on this order.
  for (auto part : {RefusedChainMonitoringDurations, RefusedStateDurations,
                    RefusedRollingStockInformationDurations}) {
    // Each part's refusals are appended after the previous part's, so the order within each part
    // is kept.
    std::ranges::move(part(cfg), std::back_inserter(refused));
  }
  return refused;
}

TEST(RefusedDurationsTest, NamesEveryRefusedKeyWithItsValue) {
  const struct {
    std::string name;
    std::function<void(config::Config&)> edit;
    std::vector<std::string> want;  // the errors, in order
  } cases[] = {
      {"valid", [](config::Config&) {}, {}},
      {"bare number as a state interval",
       [](config::Config& c) { c.States.NearStop.Interval = 5ns; },
       {"states.near_stop.interval is 5ns: a periodic interval must be at least 1ms"}},
      {"every state task is covered",
       [](config::Config& c) {
         // Two refusals from one part: the test expects door_lock_state before
         // rolling_stock_composition.
         c.States.DoorLockState.Interval = 0s;
         c.States.RollingStockComposition.Interval = -1s;
       },
       {"states.door_lock_state.interval is 0s: a periodic interval must be at least 1ms",
        "states.rolling_stock_composition.interval is -1s: a periodic interval must be at least "
        "1ms"}},
      {"just below 1ms",
       [](config::Config& c) { c.States.ExternalDisplayText.Interval = 999us; },
       {"states.external_display_text.interval is 999us: a periodic interval must be at least "
        "1ms"}},
      {"a disabled state task is not run",
       [](config::Config& c) {
         // Only tasks that run are checked, so a disabled task may keep an interval of 0s.
         c.States.NearStop.Disabled = true;
         c.States.NearStop.Interval = 0s;
       },
       {}},
      {"no state task without the VQ client",
       [](config::Config& c) {
         // Without the VQ client no state task is made, so state intervals go unchecked.
         c.Features.VQClientDisabled = true;
         c.States.NearStop.Interval = 5ns;
       },
       {}},
      {"rolling-stock information interval and ttl",
       [](config::Config& c) {
         // Both fields are refused, interval first; a TTL of 0s is refused because 0 sent as
         // milliseconds means none.
         c.RollingStockInformation.Interval = 30ns;
         c.RollingStockInformation.TTL = 0s;
       },
       {"rollingstock_information.interval is 30ns: a periodic interval must be at least 1ms",
        "rollingstock_information.ttl is 0s: a time-to-live must be 1ms to 49 days (1176h); it is "
        "sent as a 32-bit count of milliseconds, in which 0 means none"}},
      {"ttl above 49 days",
       [](config::Config& c) { c.RollingStockInformation.TTL = std::chrono::days(49) + 1ms; },
       {"rollingstock_information.ttl is 4233600001ms: a time-to-live must be 1ms to 49 days"}},
      {"ttl at its bounds",
       [](config::Config& c) { c.RollingStockInformation.TTL = std::chrono::days(49); },
       {}},
      {"ttl at its lower bound",
       [](config::Config& c) { c.RollingStockInformation.TTL = 1ms; },
       {}},
      {"no rolling-stock information without its feature",
       [](config::Config& c) {
         // With the feature off neither the interval nor the TTL is checked, even at 0s.
         c.Features.RollingStockInformation = false;
         c.RollingStockInformation.Interval = 0s;
         c.RollingStockInformation.TTL = 0s;
       },
       {}},
      {"flush interval",
       [](config::Config& c) { c.ChainMonitoring->FlushInterval = 10ns; },
       {"chainmonitoring.flush_interval is 10ns: a periodic interval must be at least 1ms"}},
      {"flush interval zero or below is the spooler's default",
       [](config::Config& c) { c.ChainMonitoring->FlushInterval = -1s; },
       {}},
      {"no flush when chain monitoring is disabled",
       [](config::Config& c) {
         // A disabled spooler never flushes, so its flush interval goes unchecked.
         c.ChainMonitoring->IsDisabled = true;
         c.ChainMonitoring->FlushInterval = 10ns;
       },
       {}},
  };
  for (const auto& c : cases) {
    config::Config cfg = Valid();
    c.edit(cfg);
    const std::vector<RefusedDuration> refused = Refused(cfg);
    // ASSERT ends the case on a count mismatch, so the index into `want` below stays in range.
    ASSERT_EQ(refused.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < refused.size(); ++i) {
      // A prefix match lets a case leave out the rest of a long message, as the TTL-above-49-days
      // case does.
      EXPECT_THAT(refused[i].Error.Message(), ::testing::StartsWith(c.want[i])) << c.name;
      // Every message must start with its own key and " is ", so the key and the text always
      // agree.
      EXPECT_TRUE(refused[i].Error.Message().starts_with(refused[i].Key + " is ")) << c.name;
    }
  }
}

TEST(CheckIntervalTest, TakesOneMillisecondAndMore) {
  EXPECT_OK(CheckInterval({"k", 1ms}));
  EXPECT_OK(CheckInterval({"k", 24h}));
  // 999999ns is one nanosecond short of 1ms; 24h passing shows a long interval is also taken.
  EXPECT_THAT(CheckInterval({"k", 999999ns}), ::testing::Not(IsOk()));
}

}  // namespace
}  // namespace plo::entry
