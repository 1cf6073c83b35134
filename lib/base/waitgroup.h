// The completion counter: long-running activities add themselves and leave when they end;
// shutdown waits until the count is back to zero.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>

#include "lib/base/mutex.h"

namespace plo {

class WaitGroup {
 public:
  void Add(int64_t n = 1);
  void Done() { Add(-1); }
  // Blocks until the counter is zero.
  void Wait();
  // Blocks at most d; true when the counter reached zero.
  bool WaitFor(std::chrono::steady_clock::duration d);
  int64_t Count() const;

 private:
  mutable Mutex mutex_;
  std::condition_variable_any zero_;
  int64_t count_ PLO_GUARDED_BY(mutex_) = 0;
};

}  // namespace plo
