#include "lib/base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <optional>
#include <stop_token>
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

// A CondVar wait ends when the predicate comes true (notified), when its stop token is asked to
// stop (the request wakes it; before the wait it prevents the block), or at its deadline; it
// always returns holding the mutex, with the predicate's value.
TEST(CondVar, WaitUntilEndsOnNotifyStopOrDeadline) {
  using Clock = CondVar::Clock;
  enum class Ends { Notified, StopRequested, StoppedBefore, Deadline };
  const struct {
    const char* name;
    Ends ends;
    bool result;
  } cases[] = {
      {"notified", Ends::Notified, true},
      {"stop requested while waiting", Ends::StopRequested, false},
      {"stop requested before", Ends::StoppedBefore, false},
      {"deadline", Ends::Deadline, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct {
      Mutex mutex;
      CondVar changed;
      bool set PLO_GUARDED_BY(mutex) = false;
      bool waiting PLO_GUARDED_BY(mutex) = false;
    } state;
    std::stop_source stop;
    if (c.ends == Ends::StoppedBefore) stop.request_stop();
    // Only the deadline case may reach its deadline.
    const Clock::time_point deadline = c.ends == Ends::Deadline
                                           ? Clock::now() + std::chrono::milliseconds(20)
                                           : Clock::time_point::max();
    std::optional<bool> result;
    std::jthread waiter([&] {
      MutexLock lock(state.mutex);
      state.waiting = true;
      result = state.changed.WaitUntil(lock, stop.get_token(), deadline,
                                       [&]() PLO_REQUIRES(state.mutex) { return state.set; });
      state.waiting = false;  // still held: this write races with nothing
    });
    if (c.ends == Ends::Notified || c.ends == Ends::StopRequested) {
      // The waiter is blocked or about to be: it checks under the lock before it blocks.
      for (bool waiting = false; !waiting;) {
        MutexLock lock(state.mutex);
        waiting = state.waiting;
      }
      if (c.ends == Ends::Notified) {
        {
          MutexLock lock(state.mutex);
          state.set = true;
        }
        state.changed.NotifyAll();
      } else {
        stop.request_stop();
      }
    }
    waiter.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, c.result);
  }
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
