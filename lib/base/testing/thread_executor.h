// An executor for tests: one thread runs the posted and timed jobs in order of their time, and
// every blocking job gets a thread of its own. Its jobs must be done with before it goes; the
// timed jobs still waiting then are dropped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/executor.h"

namespace plo::testing {

class ThreadExecutor final : public Executor {
 public:
  ThreadExecutor() : thread_([this](const std::stop_token& stop) { Run(stop); }) {}
  ~ThreadExecutor() override {
    {
      std::lock_guard lock(mutex_);  // the thread sees the stop before it waits, or is woken
      thread_.request_stop();
    }
    changed_.notify_all();
    thread_.join();
    for (;;) {  // joined out of the lock: a blocking job may still post
      std::vector<std::jthread> blockers;
      {
        std::lock_guard lock(mutex_);
        if (blockers_.empty()) break;
        blockers.swap(blockers_);
      }
    }
  }
  ThreadExecutor(const ThreadExecutor&) = delete;
  ThreadExecutor& operator=(const ThreadExecutor&) = delete;

  void Post(std::function<void()> job) override { At(Context::Clock::now(), std::move(job)); }

  void Block(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    blockers_.emplace_back(std::move(job));
  }

  std::function<void()> At(Context::Clock::time_point when, std::function<void()> job) override {
    Key key;
    {
      std::lock_guard lock(mutex_);
      key = {when, nextId_++};
      jobs_.emplace(key, std::move(job));
    }
    changed_.notify_all();
    return [this, key] {
      std::function<void()> dropped;  // destroyed out of the lock
      std::lock_guard lock(mutex_);
      if (auto it = jobs_.find(key); it != jobs_.end()) {
        dropped = std::move(it->second);
        jobs_.erase(it);
      }
    };
  }

 private:
  using Key = std::pair<Context::Clock::time_point, uint64_t>;

  void Run(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      if (jobs_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const auto first = jobs_.begin();
      // A copy: the job may be cancelled while this waits.
      if (const Context::Clock::time_point when = first->first.first;
          when > Context::Clock::now()) {
        changed_.wait_until(lock, when);
        continue;
      }
      std::function<void()> job = std::move(first->second);
      jobs_.erase(first);
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<Key, std::function<void()>> jobs_;
  uint64_t nextId_ = 0;
  std::vector<std::jthread> blockers_;
  std::jthread thread_;  // last: started once the rest is there
};

// Starts an operation that reports its outcome to a callback, on an executor of its own, and
// waits for the outcome.
inline Error AwaitOutcome(
    const std::function<void(Executor& executor, std::function<void(Error)> done)>& start) {
  ThreadExecutor executor;  // goes after the operation's last job
  auto outcome = std::make_shared<std::promise<Error>>();
  std::future<Error> future = outcome->get_future();
  start(executor, [outcome](Error err) { outcome->set_value(std::move(err)); });
  return future.get();
}

}  // namespace plo::testing
