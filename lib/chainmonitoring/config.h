// The `chainmonitoring` section of the configuration file, as the spooler takes it. The loader
// fills it verbatim; defaults (flush and aggregation interval, spool directory and file name) are
// applied by the spooler, not here.
#pragma once

#include <chrono>
#include <string>

namespace plo::chainmonitoring {

struct Config {
  std::string Service;         // Checkmk service (check) name; required, must be a valid name
  std::string SpoolDirectory;  // empty or missing directory: the agent's default spool directory
  std::string SpoolFileName;   // base name; empty or invalid: Service in lower case
  std::chrono::nanoseconds FlushInterval{0};        // zero: 5 s
  std::chrono::nanoseconds AggregationInterval{0};  // zero: 60 s
  bool IsDisabled = false;                          // true: the spooler is never started
};

}  // namespace plo::chainmonitoring
