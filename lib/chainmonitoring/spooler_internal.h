// The spooler's own steps, reached by its tests: a flush without waiting for a tick of the flush
// task, and the reporting of a flush error. The service reaches them only through the flush task.
#pragma once

#include "lib/base/error.h"
#include "lib/chainmonitoring/spooler.h"

namespace plo::chainmonitoring::detail {

struct SpoolerInternals {
  static Error Flush(Spooler& spooler) { return spooler.Flush(); }
  static void LogErrorIfNeeded(Spooler& spooler, const Error& err) {
    spooler.LogErrorIfNeeded(err);
  }
};

}  // namespace plo::chainmonitoring::detail
