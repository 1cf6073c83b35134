/*
 * Tests the breaker through a fixture whose fake clock and threshold are plain fields, read by the
 * Settings lambdas at call time. A test moves time by adding to now and changes the threshold by
 * assignment. Attempt pairs each allowed request with its one Record, as the breaker requires.
 * Lines drains the captured non-trace log lines, so each check sees only what happened since the
 * last call.
 */
#include "lib/vqclient/breaker.h"

#include <gtest/gtest.h>

#include "lib/base/testing/error_matchers.h"
#include "lib/logging/testing/capture.h"

namespace plo::vqclient {
namespace {

using namespace std::chrono_literals;
using log::Level;

constexpr auto kOpenPeriod = 30s;

class BreakerTest : public ::testing::Test {
 protected:
  // One allowed request with the given outcome; false when the breaker refused it.
  bool Attempt(bool success) {
    if (!breaker.Allow().Ok()) return false;
    breaker.Record(success);
    return true;
  }
  // The (level, message) lines logged since the last call, trace lines left out.
  std::vector<std::pair<Level, std::string>> Lines() {
    std::vector<std::pair<Level, std::string>> lines;
    for (const auto& e : capture.Entries()) {
      if (e.Level != Level::Trace) lines.emplace_back(e.Level, e.Message);
    }
    capture.Clear();
    return lines;
  }

  log::Capture capture{Level::Trace};
  CircuitBreaker::Clock::time_point now{};
  uint32_t threshold = 5;
  CircuitBreaker breaker{{.Name = "VQ",
                          .OpenPeriod = kOpenPeriod,
                          .Threshold = [this] { return threshold; },
                          .Now = [this] { return now; }}};
};

TEST_F(BreakerTest, OpensAfterFiveConsecutiveFailuresWithOneErrorLine) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Attempt(false));
  EXPECT_EQ(breaker.State(), BreakerState::Closed);
  EXPECT_TRUE(Lines().empty());
  ASSERT_TRUE(Attempt(false));
  EXPECT_EQ(breaker.State(), BreakerState::Open);
  EXPECT_EQ(Lines(), (std::vector<std::pair<Level, std::string>>{
                         {Level::Error, "VQ circuit breaker has been opened, backing off"}}));
}

TEST_F(BreakerTest, ASuccessResetsTheConsecutiveCount) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Attempt(false));
  ASSERT_TRUE(Attempt(true));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Attempt(false));
  EXPECT_EQ(breaker.State(), BreakerState::Closed);
}

TEST_F(BreakerTest, OpenRefusesUntilThePeriodEndsThenLetsOneTrialThrough) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Attempt(false));
  // Drops the Error line from opening, so only the half-open line is compared below.
  Lines();
  now += kOpenPeriod - 1ms;
  EXPECT_THAT(breaker.Allow(), IsError(ErrOpenState));
  // The clock now equals openUntil_, which Refresh already treats as ended.
  now += 1ms;
  ASSERT_OK(breaker.Allow());  // the trial
  // The first Allow set the trial flag, and with no Record yet a second request is refused.
  EXPECT_THAT(breaker.Allow(), IsError(ErrTooManyRequests));
  EXPECT_EQ(Lines(),
            (std::vector<std::pair<Level, std::string>>{
                {Level::Debug, "VQ circuit breaker has been half-opened, attempting to send"}}));
}

TEST_F(BreakerTest, TrialOutcomeClosesOrReopens) {
  struct Case {
    bool success;
    BreakerState after;
    std::vector<std::pair<Level, std::string>> lines;
  };
  // The failed trial's reopen is expected at Debug, not Error, because the previous state is
  // half-open.
  const Case cases[] = {
      {true,
       BreakerState::Closed,
       {{Level::Info, "VQ circuit breaker has been closed, resuming sending"}}},
      {false,
       BreakerState::Open,
       {{Level::Debug, "VQ circuit breaker has been opened, backing off"}}},
  };
  for (const Case& c : cases) {
    // Each case starts closed: the first ends closed, and the second closes at its end through a
    // successful trial. Attempt's results go unchecked because every request is allowed while
    // closed.
    for (int i = 0; i < 5; ++i) Attempt(false);
    now += kOpenPeriod;
    ASSERT_OK(breaker.Allow());
    // Clears the open and half-open lines, so only the trial outcome's line is compared.
    Lines();
    breaker.Record(c.success);
    EXPECT_EQ(breaker.State(), c.after);
    EXPECT_EQ(Lines(), c.lines);
    if (c.after == BreakerState::Open) {
      // A reopened breaker waits a whole period again.
      now += kOpenPeriod - 1ms;
      EXPECT_THAT(breaker.Allow(), IsError(ErrOpenState));
      now += 1ms;
      EXPECT_OK(breaker.Allow());
      breaker.Record(true);
    }
  }
}

TEST_F(BreakerTest, EveryChangeIsLoggedAtTraceWithBothStates) {
  for (int i = 0; i < 5; ++i) Attempt(false);
  now += kOpenPeriod;
  // At the period's end Allow half-opens the breaker and the successful Record closes it, which
  // makes three changes in all.
  Attempt(true);
  EXPECT_EQ(capture.Count(
                "Current VQ circuit breaker state: open, previous circuit breaker state: closed"),
            1u);
  EXPECT_EQ(
      capture.Count(
          "Current VQ circuit breaker state: half-open, previous circuit breaker state: open"),
      1u);
  EXPECT_EQ(
      capture.Count(
          "Current VQ circuit breaker state: closed, previous circuit breaker state: half-open"),
      1u);
}

TEST_F(BreakerTest, ThresholdIsReadOnEveryFailure) {
  // Set after construction yet honoured, because the breaker calls Threshold on each failure.
  threshold = 2;
  Attempt(false);
  Attempt(false);
  EXPECT_EQ(breaker.State(), BreakerState::Open);
}

TEST(BreakerStateText, Names) {
  EXPECT_EQ(StateText(BreakerState::Closed), "closed");
  EXPECT_EQ(StateText(BreakerState::HalfOpen), "half-open");
  EXPECT_EQ(StateText(BreakerState::Open), "open");
  // 7 matches no case, so StateText falls through to the formatted fallback.
  EXPECT_EQ(StateText(static_cast<BreakerState>(7)), "unknown state: 7");
}

}  // namespace
}  // namespace plo::vqclient
