#include "lib/httpserver/worker_pool.h"

namespace plo::httpserver::detail {

WorkerPool::~WorkerPool() {
  Close();
  // No Submit can add threads any more; the vector is stable.
  for (auto& t : threads_) t.join();
}

void WorkerPool::Submit(std::function<void()> job) {
  {
    MutexLock lock(mutex_);
    if (closed_) return;  // the job is destroyed after the lock is released
    jobs_.push_back(std::move(job));
    if (idle_ == 0 && threads_.size() < maxThreads_) {
      threads_.emplace_back([this] { Work(); });
      return;
    }
  }
  wake_.NotifyOne();
}

void WorkerPool::Close() {
  std::deque<std::function<void()>> dropped;
  {
    MutexLock lock(mutex_);
    closed_ = true;
    dropped.swap(jobs_);
  }
  wake_.NotifyAll();
}

void WorkerPool::Work() {
  MutexLock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.Wait(lock, [this]() PLO_REQUIRES(mutex_) { return closed_ || !jobs_.empty(); });
    --idle_;
    if (closed_) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.Unlock();
    job();
    job = nullptr;  // what the job holds is released outside the lock
    lock.Lock();
  }
}

}  // namespace plo::httpserver::detail
