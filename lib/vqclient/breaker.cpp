/*
 * Keeps the breaker's state machine. Allow gates each request and Record feeds its outcome back.
 * Refresh runs first in State, Allow and Record, and turns an open breaker half-open lazily once
 * the clock reaches openUntil_, since no timer drives it. SetState is the one place the state
 * changes; it clears the failure count and the trial flag and logs the move.
 */
#include "lib/vqclient/breaker.h"

#include <fmt/format.h>

#include "lib/logging/log.h"

namespace plo::vqclient {

const Error ErrOpenState = Error::New("circuit breaker is open");
const Error ErrTooManyRequests = Error::New("too many requests");

std::string StateText(BreakerState state) {
  switch (state) {
    case BreakerState::Closed:
      return "closed";
    case BreakerState::HalfOpen:
      return "half-open";
    case BreakerState::Open:
      return "open";
  }
  return fmt::format("unknown state: {}", static_cast<int>(state));
}

CircuitBreaker::CircuitBreaker(Settings settings) : settings_(std::move(settings)) {}

BreakerState CircuitBreaker::State() {
  Refresh();
  return state_;
}

void CircuitBreaker::Refresh() {
  // Because of >=, a breaker whose period ends exactly now is already half-open: opened at t=0
  // with a 30s period, it is half-open at t=30s.
  if (state_ == BreakerState::Open && settings_.Now() >= openUntil_) {
    SetState(BreakerState::HalfOpen);
  }
}

Error CircuitBreaker::Allow() {
  Refresh();
  switch (state_) {
    case BreakerState::Open:
      return ErrOpenState;
    case BreakerState::HalfOpen:
      // Only the first Allow after half-opening passes. trialInFlight_ stays set until Record
      // moves the state on, because only SetState clears it.
      if (trialInFlight_) return ErrTooManyRequests;
      trialInFlight_ = true;
      return {};
    case BreakerState::Closed:
      return {};
  }
  return {};
}

void CircuitBreaker::Record(bool success) {
  Refresh();
  switch (state_) {
    case BreakerState::Closed:
      // Threshold is asked on every failure, not copied once. With 5, the fifth consecutive
      // failure opens the breaker, and 0 or 1 opens it on the first.
      if (success) {
        consecutiveFailures_ = 0;
      } else if (++consecutiveFailures_ >= settings_.Threshold()) {
        SetState(BreakerState::Open);
      }
      return;
    case BreakerState::HalfOpen:
      // A failed trial reopens the breaker with a fresh openUntil_ counted from now.
      SetState(success ? BreakerState::Closed : BreakerState::Open);
      return;
    case BreakerState::Open:
      return;  // the outcome of a request allowed before the breaker opened
  }
}

void CircuitBreaker::SetState(BreakerState next) {
  const BreakerState previous = state_;
  // A call for the current state changes nothing and logs nothing.
  if (previous == next) return;
  state_ = next;
  consecutiveFailures_ = 0;
  trialInFlight_ = false;
  if (next == BreakerState::Open) openUntil_ = settings_.Now() + settings_.OpenPeriod;

  const std::string& name = settings_.Name;
  log::Trace("Current {} circuit breaker state: {}, previous circuit breaker state: {}", name,
             StateText(next), StateText(previous));
  switch (next) {
    case BreakerState::Open:
      // Only leaving Closed gives an Error line; a failed trial's reopen is logged at Debug.
      if (previous == BreakerState::Closed) {
        log::Error("{} circuit breaker has been opened, backing off", name);
      } else {
        log::Debug("{} circuit breaker has been opened, backing off", name);
      }
      break;
    case BreakerState::HalfOpen:
      log::Debug("{} circuit breaker has been half-opened, attempting to send", name);
      break;
    case BreakerState::Closed:
      log::Info("{} circuit breaker has been closed, resuming sending", name);
      break;
  }
}

}  // namespace plo::vqclient
