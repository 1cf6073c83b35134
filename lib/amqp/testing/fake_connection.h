// A Connection for the unit tests of sending components: it records every message it is given
// and can be told to fail. No broker, no threads; safe to call from any number of threads.
#pragma once

#include <chrono>
#include <optional>
#include <proton/message.hpp>
#include <string>
#include <vector>

#include "lib/amqp/connection.h"
#include "lib/base/mutex.h"

namespace plo::amqp::testing {

class FakeConnection : public Connection {
 public:
  // One accepted send, as it was given.
  struct Sent {
    std::string Name;
    std::string Address;
    proton::message Message;
    std::optional<SenderOptions> Options;
  };

  Error Close() override {
    MutexLock lock(mutex_);
    destroyed_ = true;
    return closeError_;
  }

  Error IsOperational() override {
    MutexLock lock(mutex_);
    if (destroyed_) return ErrDestroyed;
    return state_;
  }

  // Refused with ErrDestroyed after Close, with the operational state when one is set, with the
  // failure set by FailSendsWith; otherwise recorded.
  Error SendWithOpts(const Context&, std::string_view name, std::string_view address,
                     proton::message message, std::optional<SenderOptions> options) override {
    MutexLock lock(mutex_);
    ++attempts_;
    if (destroyed_) return ErrDestroyed;
    if (state_) return state_;
    if (sendError_) return sendError_;
    sent_.push_back(
        Sent{std::string(name), std::string(address), std::move(message), std::move(options)});
    return {};
  }

  // The real connection's default.
  std::chrono::nanoseconds SendTimeout() const override { return std::chrono::seconds(5); }

  // Every later send fails with err (success: sends are recorded again). A realistic failure
  // wraps ErrSend, e.g. SendFailure(ErrAMQPError).
  void FailSendsWith(Error err) {
    MutexLock lock(mutex_);
    sendError_ = std::move(err);
  }
  // The answer of IsOperational and of every send while set (e.g. ErrNoConnection).
  void SetOperational(Error state) {
    MutexLock lock(mutex_);
    state_ = std::move(state);
  }
  void SetCloseError(Error err) {
    MutexLock lock(mutex_);
    closeError_ = std::move(err);
  }

  std::vector<Sent> SentMessages() const {
    MutexLock lock(mutex_);
    return sent_;
  }
  // Sends tried, refused ones included.
  size_t Attempts() const {
    MutexLock lock(mutex_);
    return attempts_;
  }
  bool Destroyed() const {
    MutexLock lock(mutex_);
    return destroyed_;
  }

 private:
  mutable Mutex mutex_;
  std::vector<Sent> sent_ PLO_GUARDED_BY(mutex_);
  size_t attempts_ PLO_GUARDED_BY(mutex_) = 0;
  bool destroyed_ PLO_GUARDED_BY(mutex_) = false;
  Error state_ PLO_GUARDED_BY(mutex_);
  Error sendError_ PLO_GUARDED_BY(mutex_);
  Error closeError_ PLO_GUARDED_BY(mutex_);
};

// A send failure as the real connection reports it: "%w: send %w" over ErrSend and cause.
inline Error SendFailure(const Error& cause) {
  return Error::Wrapping(fmt::format("{}: send {}", ErrSend, cause), {ErrSend, cause});
}

}  // namespace plo::amqp::testing
