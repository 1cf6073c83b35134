// The process-wide logger's sink set and its observer, for InitLogger, tests and benchmarks.
// Service code logs through log.h and configures through init.h; it does not use this header.
#pragma once

#include <spdlog/sinks/sink.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "lib/logging/config.h"
#include "lib/logging/format.h"
#include "lib/logging/log.h"

namespace plo::log::detail {

// A sink takes the entries of its level and of every more severe level, written in its form.
// A console sink (standard output or standard error) also takes every fatal and panic entry,
// whatever its level and the overall level: a process must not end on a fatal error unseen.
struct SinkSpec {
  log::Level Level = log::Level::Info;
  detail::Form Form = detail::Form::Text;
  std::shared_ptr<spdlog::sinks::sink> Sink;
  bool Console = false;
};

// Replaces every sink and sets the overall level, at once with respect to concurrent entries.
void Configure(Level overall, std::vector<SinkSpec> sinks);

// A sink that writes whole lines to the stream (not owned; it must outlive the sink).
std::shared_ptr<spdlog::sinks::sink> NewStreamSink(FILE* stream);

// InitLogger with `out` in place of standard output and `err` in place of standard error.
void InitLoggerTo(LoggingConfig& config, FILE* out, FILE* err = stderr);

// Sees every entry the logger takes, before the sinks do, in the order the sinks see them. It is
// called under the logger's lock: it must not log. lib/logging/testing/capture.h is one.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void Observe(const Record& record) = 0;
};

// Installs the observer (nullptr removes it) and sets the overall level, at once with respect to
// concurrent entries; returns the overall level before. Once it returns, a removed observer is
// called no more.
Level SetObserver(Observer* observer, Level overall);

// Back to the state before InitLogger: the default text form at info level and above to
// `err`, caller reporting off.
void ResetLogger(FILE* err);

}  // namespace plo::log::detail
