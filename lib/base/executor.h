// Where work that continues after its caller returned runs: short jobs on a thread that must not
// block, jobs that may block on a thread of their own, and jobs at a time.
#pragma once

#include <functional>

#include "lib/base/context.h"

namespace plo {

class Executor {
 public:
  virtual ~Executor() = default;

  // Runs the job soon, on a thread where it must not block.
  virtual void Post(std::function<void()> job) = 0;
  // Runs the job on a thread where it may block.
  virtual void Block(std::function<void()> job) = 0;
  // Runs the job as Post does once the time has come, unless the returned cancel was called
  // first (from any thread; a job that is running or has run is not stopped).
  virtual std::function<void()> At(Context::Clock::time_point when, std::function<void()> job) = 0;
};

}  // namespace plo
