// Configures the process-wide logger from the `logging` configuration section: an optional
// standard-output sink in text or JSON form, and rotated JSON log files with their own levels.
#pragma once

#include "lib/logging/config.h"

namespace plo::log {

// Called once at start-up, before other threads log. Replaces the standard-error output used
// until then. Sets an empty `stdout_formatter` to "text". Unparseable levels are reported as
// warnings once every sink is in place; they never stop the service. Fatal and panic entries
// always reach standard output (standard error when standard output is disabled), whatever the
// levels say.
void InitLogger(LoggingConfig& config);

}  // namespace plo::log
