#include "lib/base/mutex.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>
#include <vector>

namespace plo {
namespace {

// Threads that add under the lock, letting go of it and taking it back between their additions,
// lose none of them.
TEST(Mutex, ScopedLocksSerialiseWritersAcrossUnlockAndRelock) {
  constexpr int kThreads = 4;
  constexpr int kAdditions = 10000;
  struct Counter {
    Mutex mutex;
    int value PLO_GUARDED_BY(mutex) = 0;
  } counter;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&counter] {
        MutexLock lock(counter.mutex);
        for (int i = 0; i < kAdditions; ++i) {
          ++counter.value;
          lock.Unlock();
          lock.Lock();
        }
      });
    }
  }
  MutexLock lock(counter.mutex);
  EXPECT_EQ(counter.value, kThreads * kAdditions);
}

// A wait on a MutexLock lets go of the mutex while it blocks (the notifier takes it to set the
// flag) and holds it again when it returns.
TEST(Mutex, ConditionVariableAnyWaitsOnAMutexLock) {
  struct Flag {
    Mutex mutex;
    std::condition_variable_any changed;
    bool set PLO_GUARDED_BY(mutex) = false;
    int seenBy PLO_GUARDED_BY(mutex) = 0;
  } flag;
  std::jthread waiter([&flag] {
    MutexLock lock(flag.mutex);
    flag.changed.wait(lock, [&flag]() PLO_REQUIRES(flag.mutex) { return flag.set; });
    ++flag.seenBy;
  });
  {
    MutexLock lock(flag.mutex);
    flag.set = true;
  }
  flag.changed.notify_all();
  waiter.join();
  MutexLock lock(flag.mutex);
  EXPECT_EQ(flag.seenBy, 1);
}

// Two readers hold a SharedMutex at once: the second reader takes it while the first still holds
// it and waits for the second.
TEST(SharedMutex, ReadersHoldItTogether) {
  SharedMutex shared;
  Mutex signalMutex;
  std::condition_variable_any changed;
  bool firstHolds = false;  // guarded by signalMutex
  bool secondHeld = false;  // guarded by signalMutex
  std::jthread first([&] {
    ReaderLock reader(shared);
    MutexLock lock(signalMutex);
    firstHolds = true;
    changed.notify_all();
    changed.wait(lock, [&] { return secondHeld; });
  });
  {
    MutexLock lock(signalMutex);
    changed.wait(lock, [&] { return firstHolds; });
  }
  {
    ReaderLock reader(shared);
    MutexLock lock(signalMutex);
    secondHeld = true;
  }
  changed.notify_all();
  first.join();
  MutexLock writer(shared);  // both readers let go
}

}  // namespace
}  // namespace plo
