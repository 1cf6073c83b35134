#include "lib/base/waitgroup.h"

#include <cstdlib>

namespace plo {

void WaitGroup::Add(int64_t n) {
  std::lock_guard lock(mutex_);
  count_ += n;
  if (count_ < 0) std::abort();  // a Done() without its Add(): a programming error
  if (count_ == 0) zero_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mutex_);
  zero_.wait(lock, [this] { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::steady_clock::duration d) {
  std::unique_lock lock(mutex_);
  return zero_.wait_for(lock, d, [this] { return count_ == 0; });
}

int64_t WaitGroup::Count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace plo
