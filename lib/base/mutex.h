// Mutexes that the thread-safety analysis of lib/base/thread_annotations.h knows (libstdc++'s
// carry no annotations), the scoped locks that hold them, and CondVar, the condition variable
// that waits on a MutexLock of a Mutex. (A std::condition_variable_any waits on a MutexLock too,
// but takes a mutex of its own on every wait and notification: waiters and notifiers then contend
// for it, which on a hot path costs more system calls than the wait itself.)
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>

#include "lib/base/thread_annotations.h"

namespace plo {

class PLO_CAPABILITY("mutex") Mutex {
 public:
  void Lock() PLO_ACQUIRE() { mutex_.lock(); }
  void Unlock() PLO_RELEASE() { mutex_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Many readers or one writer.
class PLO_CAPABILITY("mutex") SharedMutex {
 public:
  void Lock() PLO_ACQUIRE() { mutex_.lock(); }
  void Unlock() PLO_RELEASE() { mutex_.unlock(); }
  void ReaderLock() PLO_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void ReaderUnlock() PLO_RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// Holds a Mutex or SharedMutex exclusively until it goes. Unlock and Lock let go of it and take it
// back in between; lock and unlock are the same under the names std::condition_variable_any uses
// (BasicLockable), so a wait on the lock lets go of the mutex while it blocks.
template <typename M>
class PLO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(M& mutex) PLO_ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() PLO_RELEASE() {
    if (held_) mutex_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Lock() PLO_ACQUIRE() {
    mutex_.Lock();
    held_ = true;
  }
  void Unlock() PLO_RELEASE() {
    mutex_.Unlock();
    held_ = false;
  }
  void lock() PLO_ACQUIRE() { Lock(); }
  void unlock() PLO_RELEASE() { Unlock(); }

 private:
  friend class CondVar;
  M& mutex_;
  bool held_ = true;
};

// Holds a SharedMutex shared (as one of its readers) until it goes.
class PLO_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) PLO_ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex_.ReaderLock();
  }
  ~ReaderLock() PLO_RELEASE() { mutex_.ReaderUnlock(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mutex_;
};

// Waits on a MutexLock<Mutex> (which must hold its mutex) for a predicate that the lock guards:
// each wait lets go of the mutex while it blocks and holds it again when it returns.
class CondVar {
 public:
  using Clock = std::chrono::steady_clock;

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

  // Waits until pred() holds.
  template <typename Predicate>
  void Wait(MutexLock<Mutex>& lock, Predicate pred) PLO_NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> held(lock.mutex_.mutex_, std::adopt_lock);
    cv_.wait(held, pred);
    held.release();
  }

  // Waits until pred() holds, stop is requested or deadline passes (Clock::time_point::max():
  // never); returns pred().
  template <typename Predicate>
  bool WaitUntil(MutexLock<Mutex>& lock, const std::stop_token& stop, Clock::time_point deadline,
                 Predicate pred) PLO_NO_THREAD_SAFETY_ANALYSIS {
    if (stop.stop_requested()) return pred();
    if (pred() || !stop.stop_possible()) return WaitUntilWithoutStop(lock, deadline, pred);
    // The callback notifies under the mutex, so a request to stop cannot fall between a check
    // and the block. It is registered and removed with the mutex let go: one that runs at once,
    // or is still running, takes the mutex itself.
    std::mutex& mutex = lock.mutex_.mutex_;
    lock.Unlock();
    {
      std::stop_callback wake(stop, [this, &mutex] {
        std::lock_guard<std::mutex> hold(mutex);
        cv_.notify_all();
      });
      lock.Lock();
      WaitUntilWithoutStop(lock, deadline, [&]() PLO_NO_THREAD_SAFETY_ANALYSIS {
        return pred() || stop.stop_requested();
      });
      lock.Unlock();
    }
    lock.Lock();
    return pred();
  }

 private:
  template <typename Predicate>
  bool WaitUntilWithoutStop(MutexLock<Mutex>& lock, Clock::time_point deadline,
                            Predicate pred) PLO_NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> held(lock.mutex_.mutex_, std::adopt_lock);
    const bool met = cv_.wait_until(held, deadline, pred);
    held.release();
    return met;
  }

  std::condition_variable cv_;
};

}  // namespace plo
