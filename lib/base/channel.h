// A bounded, closable queue between threads: senders block while it is full, receivers block
// while it is empty, and closing it releases every waiter. Values sent before Close are still
// received; afterwards Receive reports the end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>
#include <stop_token>
#include <utility>

#include "lib/base/mutex.h"

namespace plo {

template <typename T>
class Channel {
 public:
  // capacity must be at least 1.
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while the queue is full. False (and the value dropped) when the channel is closed.
  bool Send(T value) {
    MutexLock lock(mutex_);
    notFull_.wait(lock,
                  [this]() PLO_REQUIRES(mutex_) { return closed_ || values_.size() < capacity_; });
    if (closed_) return false;
    values_.push_back(std::move(value));
    notEmpty_.notify_one();
    return true;
  }

  // Blocks until a value is there or the channel is closed and drained (then nullopt).
  std::optional<T> Receive() { return Receive(std::stop_token{}); }

  // As Receive, but also returns nullopt once stop is requested on the token.
  std::optional<T> Receive(std::stop_token stop) {
    MutexLock lock(mutex_);
    notEmpty_.wait(lock, stop,
                   [this]() PLO_REQUIRES(mutex_) { return closed_ || !values_.empty(); });
    if (values_.empty()) return std::nullopt;
    T value = std::move(values_.front());
    values_.pop_front();
    notFull_.notify_one();
    return value;
  }

  // Idempotent. Blocked senders fail, blocked receivers drain what is left and then end.
  void Close() {
    MutexLock lock(mutex_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

 private:
  const size_t capacity_;
  Mutex mutex_;
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::deque<T> values_ PLO_GUARDED_BY(mutex_);
  bool closed_ PLO_GUARDED_BY(mutex_) = false;
};

}  // namespace plo
