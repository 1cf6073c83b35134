// The standard process metrics (CPU time, memory, file descriptors, start time) of this process,
// read from /proc at scrape time. A value that cannot be read is left out of that scrape.
#pragma once

#include <filesystem>
#include <vector>

#include "lib/metrics/prometheus/metric.h"

namespace plo::metrics::prometheus {

class ProcessCollector final : public Collector {
 public:
  // procDir is the /proc directory of the process to describe (tests point it elsewhere).
  explicit ProcessCollector(std::filesystem::path procDir = "/proc/self",
                            std::filesystem::path procStat = "/proc/stat");
  std::vector<Family> Describe() const override;
  void Collect(std::vector<Family>& out) const override;

 private:
  const std::filesystem::path procDir_;
  const std::filesystem::path procStat_;  // the system's /proc/stat (boot time)
};

}  // namespace plo::metrics::prometheus
