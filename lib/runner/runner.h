// Periodic tasks: one unit of work run at a fixed interval in a thread of its own until the
// shared context is cancelled, with a burst of identical failures kept from flooding the log.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/waitgroup.h"

namespace plo::runner {

// The work of a periodic task. Run and Stop are called from one thread at a time.
class Task {
 public:
  virtual ~Task() = default;
  // One pass; ctx is the shared cancellation context.
  virtual Error Run(const Context& ctx) = 0;
  // Called once, after the last pass, when the task's loop has ended.
  virtual void Stop() = 0;
};

// maxLogLines of a task made with NewPeriodicTask.
inline constexpr int kDefaultMaxLogLines = 60;

// A task made directly (PeriodicTask t; t.Name = ...) logs every failure (maxLogLines 0).
// Not copyable or movable: its loop thread refers to it. Destroying a started task ends its
// loop (as cancellation would) and joins the thread.
class PeriodicTask {
 public:
  PeriodicTask() = default;
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;
  ~PeriodicTask();

  std::string Name;
  std::shared_ptr<::plo::runner::Task> Task;
  // Time between passes; must be positive for an enabled task.
  std::chrono::nanoseconds Interval{0};
  bool Disabled = false;

  // Joins wg and starts the loop thread; returns once the thread is started. ctx is kept by the
  // loop; wg must outlive it (the loop leaves wg when it ends). Call once. An enabled task with a
  // non-positive interval cannot tick: it is logged at error level and not started (nothing runs,
  // wg is untouched, Stop is never called).
  void Start(const Context& ctx, WaitGroup& wg);

 private:
  friend std::unique_ptr<PeriodicTask> NewPeriodicTask(std::string name,
                                                       std::shared_ptr<::plo::runner::Task> task,
                                                       std::chrono::nanoseconds interval);

  void Loop(Context ctx, WaitGroup& wg, std::chrono::steady_clock::time_point firstTick);
  void RunAndHandleError(const Context& ctx);

  // Touched only by the loop thread, which runs the passes.
  Error previousError;  // the last logged failure; empty after a successful pass
  int logCounter = 0;   // identical failures suppressed since previousError was logged
  int maxLogLines = 0;  // identical failures suppressed after a logged one; 0: log every one

  std::stop_source stopLoop;  // asked to stop by the destructor; the loop also obeys ctx
  std::jthread loopThread;    // declared last: joined before the members above go away
};

// An enabled task with maxLogLines 60.
std::unique_ptr<PeriodicTask> NewPeriodicTask(std::string name,
                                              std::shared_ptr<::plo::runner::Task> task,
                                              std::chrono::nanoseconds interval);

namespace detail {
// The ticker's next due time after a pass that served the tick due at `due` ended at `now`.
// The ticker keeps the phase of its first tick and holds one tick while a pass runs; further
// missed ticks are dropped. A result not after `now` means the held tick is due at once.
std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point due,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::nanoseconds interval);
}  // namespace detail

}  // namespace plo::runner
