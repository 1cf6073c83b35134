// The `enumerations` section of the service configuration: where the enumeration files live and
// which of them are loaded. Plain records, filled once by the configuration loader and read-only
// afterwards.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace plo::enumeration {

// One configured enumeration file.
struct File {
  // File name relative to base_directory; for a measurement file also its header identifier.
  std::string Name;
  // "measurements" or "counters"; entries with any other text are never loaded.
  std::string PloType;
  // Interval of the periodic send of a measurement file; unused for other files.
  std::chrono::nanoseconds Frequency{0};
};

struct Enumerations {
  std::string BaseDirectory;
  // In load order.
  std::vector<File> Files;
};

}  // namespace plo::enumeration
