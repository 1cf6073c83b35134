/*
 * Implements Context over a shared State holding a stop_source, an optional deadline and the
 * parent's State. Derive builds every child: it inherits the earlier deadline and chains
 * cancellation through a stop_callback on the parent's token. Err reports cancellation before the
 * deadline, and the waits block on the State's condition variable.
 */
#include "lib/base/context.h"

#include <algorithm>

#include "lib/base/mutex.h"

namespace plo {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the parent alive for the parent's stop callback
  // Propagates the parent's cancellation; destroyed with this state.
  std::optional<std::stop_callback<std::function<void()>>> parentLink;
  Mutex mutex;                     // guards nothing but the wait below
  std::condition_variable_any cv;  // woken by stop requests through the stop token
};

Context Context::Background() {
  static const std::shared_ptr<State> kBackground = [] {
    auto s = std::make_shared<State>();
    // A stop_source without state can never stop, so its token reports stop_possible() false and
    // children made from Background skip the link.
    s->source = std::stop_source(std::nostopstate);
    return s;
  }();
  return Context(kBackground);
}

std::pair<Context, std::function<void()>> Context::Derive(
    const Context& parent, std::optional<Clock::time_point> deadline) {
  auto state = std::make_shared<State>();
  state->parent = parent.state_;
  state->deadline = parent.state_->deadline;
  // Keeps the earlier deadline: with the parent at now+20ms and the child asking for now+1h, the
  // child gets now+20ms; without a parent deadline the given one wins.
  if (deadline && (!state->deadline || *deadline < *state->deadline)) state->deadline = deadline;
  std::stop_token parentToken = parent.state_->source.get_token();
  if (parentToken.stop_possible()) {
    std::weak_ptr<State> weak = state;
    // The callback holds the child only weakly, so the parent never keeps it alive; if the parent
    // is already stopped, the callback runs at once, during emplace.
    state->parentLink.emplace(parentToken, [weak] {
      if (auto s = weak.lock()) s->source.request_stop();
    });
  }
  std::weak_ptr<State> weak = state;
  // Held weakly too: a cancel called after the child's State is gone does nothing.
  auto cancel = [weak] {
    if (auto s = weak.lock()) s->source.request_stop();
  };
  return {Context(state), cancel};
}

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  return Derive(parent, std::nullopt);
}

std::pair<Context, std::function<void()>> Context::WithDeadline(const Context& parent,
                                                                Clock::time_point deadline) {
  return Derive(parent, deadline);
}

std::pair<Context, std::function<void()>> Context::WithTimeout(const Context& parent,
                                                               Clock::duration timeout) {
  return Derive(parent, Clock::now() + timeout);
}

bool Context::Done() const { return !Err().Ok(); }

Error Context::Err() const {
  if (state_->source.stop_requested()) return ErrCanceled;
  if (state_->deadline && Clock::now() >= *state_->deadline) return ErrDeadlineExceeded;
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::stop_token Context::StopToken() const { return state_->source.get_token(); }

bool Context::WaitUntil(Clock::time_point until) const {
  if (state_->deadline) until = std::min(until, *state_->deadline);
  MutexLock lock(state_->mutex);
  // With a predicate that is always false, the wait ends only on a stop request or when until
  // passes; Done() then tells whether the context ended.
  state_->cv.wait_until(lock, state_->source.get_token(), until, [] { return false; });
  return Done();
}

void Context::Wait() const {
  while (!WaitUntil(Clock::now() + std::chrono::hours(24))) {
  }
}

}  // namespace plo
