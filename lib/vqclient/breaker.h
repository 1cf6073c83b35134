// The circuit breaker in front of VQ: closed while requests succeed, open after a run of
// consecutive failures (no request is made while open), half-open after the open period to let
// one trial through, whose outcome closes or reopens it. Every change of state is logged.
// Used by one thread at a time (the client's worker); it has no lock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace plo::vqclient {

enum class BreakerState : int { Closed = 0, HalfOpen = 1, Open = 2 };

// "closed", "half-open", "open", or "unknown state: <n>".
std::string StateText(BreakerState state);

// Allow's error while open.
extern const Error ErrOpenState;
// Allow's error while half-open with the trial already under way.
extern const Error ErrTooManyRequests;

class CircuitBreaker {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    std::string Name;
    std::chrono::nanoseconds OpenPeriod;
    // Consecutive failures that open the breaker; asked on every failure.
    std::function<uint32_t()> Threshold;
    // The clock; tests give a fake one.
    std::function<Clock::time_point()> Now = Clock::now;
  };

  explicit CircuitBreaker(Settings settings);

  // Whether a request may go out now: ErrOpenState while open, ErrTooManyRequests when the
  // half-open trial is under way. An allowed request must be followed by one Record.
  Error Allow();
  // The outcome of an allowed request.
  void Record(bool success);
  // The state now (an open breaker whose period has passed is half-open).
  BreakerState State();

 private:
  void SetState(BreakerState next);
  void Refresh();

  Settings settings_;
  BreakerState state_ = BreakerState::Closed;
  uint32_t consecutiveFailures_ = 0;
  bool trialInFlight_ = false;
  Clock::time_point openUntil_{};
};

}  // namespace plo::vqclient
