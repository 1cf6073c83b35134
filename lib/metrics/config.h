// The `metrics` section of the configuration file and the build identity handed to the metrics
// facade. Plain records: the loader fills Config, the entry makes BuildInfoConfig.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace plo::metrics {

struct PrometheusConfig {
  int64_t Port = 0;  // TCP port of the /metrics endpoint; must not be 0 when Enabled
  bool Enabled = false;
};

struct Config {
  bool ChainMonitoring = false;                // forward records to chain monitoring
  std::optional<PrometheusConfig> Prometheus;  // absent: Prometheus back-end disabled
};

struct BuildInfoConfig {
  bool Enabled = false;
  std::string AppName;
  std::string Version;
  std::string BuildDate;
  std::chrono::system_clock::time_point StartTime;
};

inline BuildInfoConfig NewBuildInfoConfig(std::string appName, std::string version,
                                          std::string buildDate,
                                          std::chrono::system_clock::time_point startTime) {
  return BuildInfoConfig{.Enabled = true,
                         .AppName = std::move(appName),
                         .Version = std::move(version),
                         .BuildDate = std::move(buildDate),
                         .StartTime = startTime};
}

}  // namespace plo::metrics
