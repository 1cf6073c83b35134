// Cancellation and deadlines passed down call chains. A Context is a cheap handle to shared
// state; children are cancelled when their parent is, and inherit the earlier deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "lib/base/error.h"

namespace plo {

// Err() of a context that was cancelled, and of one whose deadline passed.
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background();

  // A child that is cancelled when cancel() is called or when the parent is.
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);

  // A child whose deadline is the earlier of the parent's and the given one.
  static std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                Clock::time_point deadline);
  static std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                               Clock::duration timeout);

  // True once cancelled or past the deadline.
  bool Done() const;

  // Empty while not done; ErrCanceled or ErrDeadlineExceeded afterwards.
  Error Err() const;

  std::optional<Clock::time_point> Deadline() const;

  // Fires when the context is cancelled (not when the deadline passes: use WaitUntil for that).
  std::stop_token StopToken() const;

  // Blocks until the context is done or the time point is reached; returns Done().
  bool WaitUntil(Clock::time_point until) const;
  bool WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }
  // Blocks until the context is done (forever for Background()).
  void Wait() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static std::pair<Context, std::function<void()>> Derive(
      const Context& parent, std::optional<Clock::time_point> deadline);

  std::shared_ptr<State> state_;
};

}  // namespace plo
