/*
 * Guards a counter with a mutex. Add wakes all waiters when the count reaches zero and aborts if
 * it drops below zero.
 */
#include "lib/base/waitgroup.h"

#include <cstdlib>

namespace plo {

void WaitGroup::Add(int64_t n) {
  MutexLock lock(mutex_);
  count_ += n;
  if (count_ < 0) std::abort();  // a Done() without its Add(): a programming error
  if (count_ == 0) zero_.notify_all();
}

void WaitGroup::Wait() {
  MutexLock lock(mutex_);
  // The predicate is checked again on each wakeup, so a spurious or stale notify cannot return
  // early.
  zero_.wait(lock, [this]() PLO_REQUIRES(mutex_) { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::steady_clock::duration d) {
  MutexLock lock(mutex_);
  return zero_.wait_for(lock, d, [this]() PLO_REQUIRES(mutex_) { return count_ == 0; });
}

int64_t WaitGroup::Count() const {
  MutexLock lock(mutex_);
  return count_;
}

}  // namespace plo
