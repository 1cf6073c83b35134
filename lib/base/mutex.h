// Mutexes that the thread-safety analysis of lib/base/thread_annotations.h knows (libstdc++'s
// carry no annotations) and the scoped locks that hold them. A std::condition_variable_any waits
// on a MutexLock as on a std::unique_lock.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "lib/base/thread_annotations.h"

namespace plo {

class PLO_CAPABILITY("mutex") Mutex {
 public:
  void Lock() PLO_ACQUIRE() { mutex_.lock(); }
  void Unlock() PLO_RELEASE() { mutex_.unlock(); }

 private:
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

}  // namespace plo
