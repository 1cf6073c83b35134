/*
 * Runs a PeriodicTask on its own jthread. Start validates the task and fixes the first due time.
 * Loop sleeps until that time, the context's deadline or a stop, runs one pass, and asks
 * detail::NextTick for the next due time. RunAndHandleError keeps identical consecutive failures
 * from each being logged. Once the loop ends, Task->Stop runs once and the wait group is left.
 */
#include "lib/runner/runner.h"

#include <fmt/chrono.h>

#include <algorithm>
#include <condition_variable>

#include "lib/base/mutex.h"
#include "lib/logging/log.h"

namespace plo::runner {

using Clock = std::chrono::steady_clock;

// Ends the loop so that the jthread member's join, which follows, does not wait for ctx.
PeriodicTask::~PeriodicTask() { stopLoop.request_stop(); }

std::unique_ptr<PeriodicTask> NewPeriodicTask(std::string name,
                                              std::shared_ptr<::plo::runner::Task> task,
                                              std::chrono::nanoseconds interval) {
  auto periodic = std::make_unique<PeriodicTask>();
  periodic->Name = std::move(name);
  periodic->Task = std::move(task);
  periodic->Interval = interval;
  periodic->maxLogLines = kDefaultMaxLogLines;
  return periodic;
}

void PeriodicTask::Start(const Context& ctx, WaitGroup& wg) {
  if (Disabled) {
    log::Info("Attempted to start disabled periodic task {}", Name);
    return;
  }
  if (Interval <= std::chrono::nanoseconds::zero()) {
    log::Error("Periodic task {} has the non-positive interval {}, not starting it", Name,
               Interval);
    return;
  }
  // The ticker's phase is fixed here.
  const Clock::time_point firstTick = Clock::now() + Interval;
  wg.Add(1);
  loopThread = std::jthread([this, ctx, &wg, firstTick] { Loop(ctx, wg, firstTick); });
}

void PeriodicTask::Loop(Context ctx, WaitGroup& wg, Clock::time_point firstTick) {
  log::Debug("{} periodic task started", Name);
  {
    // Forwards ctx cancellation to stopLoop, so a single stop token wakes the wait below.
    std::stop_callback onCancel(ctx.StopToken(), [this] { stopLoop.request_stop(); });
    const std::stop_token stop = stopLoop.get_token();
    Mutex mutex;  // guards nothing: the wait below needs one
    std::condition_variable_any wake;
    Clock::time_point due = firstTick;
    for (;;) {
      Clock::time_point until = due;
      if (auto deadline = ctx.Deadline()) until = std::min(until, *deadline);
      {
        MutexLock lock(mutex);
        // The predicate never holds, so the wait ends only at until or on a stop request.
        wake.wait_until(lock, stop, until, [] { return false; });
      }
      if (stop.stop_requested() || ctx.Done()) break;
      RunAndHandleError(ctx);
      due = detail::NextTick(due, Clock::now(), Interval);
    }
  }
  Task->Stop();
  log::Debug("{} periodic task stopped", Name);
  wg.Done();
}

void PeriodicTask::RunAndHandleError(const Context& ctx) {
  Error err = Task->Run(ctx);
  if (!err) {
    previousError = Error();
    logCounter = 0;
    return;
  }
  // With maxLogLines 60, the 60 identical failures after a logged one are counted and skipped; the
  // next one is logged and restarts the count.
  if (previousError && previousError.Message() == err.Message() && logCounter < maxLogLines) {
    ++logCounter;
    return;
  }
  previousError = err;
  logCounter = 0;
  log::WithError(err).Warn("Failed to complete periodic task {}", Name);
}

namespace detail {

Clock::time_point NextTick(Clock::time_point due, Clock::time_point now,
                           std::chrono::nanoseconds interval) {
  // Ticks that fell due while the pass ran: the first of them is held, the rest dropped.
  const auto missed = now > due ? (now - due) / interval : 0;
  // Example: due 0, interval 10ms, now 35ms gives missed 3 and a result of 30ms, already past and
  // so run at once. From 30ms at now 36ms, missed is 0 and the next tick is 40ms.
  return due + std::max<decltype(missed)>(missed, 1) * interval;
}

}  // namespace detail

}  // namespace plo::runner
