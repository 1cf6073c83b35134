// The threads that run request handlers, apart from the I/O thread, because a handler may block
// for seconds (an AMQP send waits for the broker). Threads are started on demand, when every
// running one is busy, up to a maximum; so an idle server costs none, and the count stays at the
// highest number of requests that were ever handled at once.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "lib/base/mutex.h"

namespace plo::httpserver::detail {

class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads) : maxThreads_(maxThreads) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Closes the pool and joins its threads (waits for the jobs that are running).
  ~WorkerPool();

  // Queues the job; jobs run in the order given. After Close the job is dropped.
  void Submit(std::function<void()> job);
  // Drops the queued jobs; running ones finish, then the threads end. Idempotent.
  void Close();

 private:
  void Work() PLO_EXCLUDES(mutex_);

  const size_t maxThreads_;
  Mutex mutex_;
  CondVar wake_;
  std::deque<std::function<void()>> jobs_ PLO_GUARDED_BY(mutex_);
  size_t idle_ PLO_GUARDED_BY(mutex_) = 0;  // threads waiting for a job
  bool closed_ PLO_GUARDED_BY(mutex_) = false;
  std::vector<std::jthread> threads_ PLO_GUARDED_BY(mutex_);
};

}  // namespace plo::httpserver::detail
