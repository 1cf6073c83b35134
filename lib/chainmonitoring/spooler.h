// The spooler hands the chain-monitoring metrics to the host's Checkmk agent: every flush interval
// it renders the store into the metrics spool file and writes the statistics spool file, each one
// completed under a temporary name and then moved into place, so the agent never reads half a file.
// It also owns the chain-monitoring configuration, whose service names the check of every metric.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/mutex.h"
#include "lib/base/waitgroup.h"
#include "lib/chainmonitoring/config.h"
#include "lib/chainmonitoring/store.h"
#include "lib/runner/runner.h"

namespace plo::chainmonitoring {

// The check of metrics created before a configuration is stored; written as the configured service.
inline constexpr std::string_view kServicePlaceholder = "{{.Service}}";
inline constexpr std::string_view kDefaultSpoolDirectory = "/var/lib/check_mk_agent/spool";
inline constexpr std::chrono::seconds kDefaultFlushInterval{5};
inline constexpr std::chrono::seconds kDefaultAggregationInterval{60};

// "config cannot be nil", or "empty or invalid service name '<service>'".
Error Validate(const std::optional<Config>& config);

namespace detail {
struct SpoolerInternals;  // spooler_internal.h
}  // namespace detail

class Spooler {
 public:
  // tempDirectory holds the temporary spool files; empty means the system's temporary directory.
  explicit Spooler(Store& store, std::filesystem::path tempDirectory = {});
  // Stops the flush task and waits for it.
  ~Spooler();
  Spooler(const Spooler&) = delete;
  Spooler& operator=(const Spooler&) = delete;

  // Validates and stores the configuration.
  Error Configure(const std::optional<Config>& config);
  // Starts the flush task in its own thread (not when disabled); it ends with ctx or Stop and
  // leaves wg then. Not restartable.
  Error Start(const Context& ctx, WaitGroup* wg);
  // Ends the flush task; safe to call from any thread, also when never started.
  void Stop();

  // The configured service, or kServicePlaceholder while no configuration is stored.
  std::string GetService() const;
  // The configured aggregation interval, or 60 s while none (or zero) is stored.
  std::chrono::nanoseconds GetAggregationInterval() const;

  // The store's metric in the check the spooler reports under (GetService): the configured
  // service, or kServicePlaceholder until it is configured. See Store for nullptr.
  std::shared_ptr<GaugeMetric> Gauge(std::string_view title, std::string_view subtitle);
  std::shared_ptr<RateMetric> Rate(std::string_view title, std::string_view subtitle);
  // A new histogram counts its values for the aggregation interval.
  std::shared_ptr<HistogramMetric> Histogram(std::string_view title);

 private:
  class FlushTask;
  friend struct detail::SpoolerInternals;

  // Writes both spool files once (the statistics file only when the metrics file succeeded).
  // Called by the flush task on every tick.
  Error Flush();
  // Logs a flush error at error level once, then at debug level while errors of the same kind
  // (the same step failing for the same reason, whatever file name the text holds) repeat.
  void LogErrorIfNeeded(const Error& err);

  std::optional<Config> ConfigSnapshot() const;
  Error FlushMetrics(const Config& config);
  Error FlushStats(const Config& config);
  std::filesystem::path TempDirectory() const;

  Store& store_;
  const std::filesystem::path tempDirectory_;
  mutable Mutex lock_;
  // Only a valid configuration is stored.
  std::optional<Config> config_ PLO_GUARDED_BY(lock_);
  // The kind of the last flush error, empty after a good flush.
  std::string previousError_ PLO_GUARDED_BY(lock_);
  // Ends the flush task's context; empty until started.
  std::function<void()> cancel_ PLO_GUARDED_BY(lock_);
  // The flush task; empty until started.
  std::unique_ptr<runner::PeriodicTask> task_ PLO_GUARDED_BY(lock_);
};

// Steps of the spooler, apart for their tests.
namespace detail {

// The spool directory: the configured one unless the file system says it does not exist.
std::filesystem::path GetSpoolDirectory(const std::optional<Config>& config);
// SpoolFileName when it is a non-empty valid name, otherwise Service in lower case.
std::string GetSpoolFileName(const Config& config);
std::string GetMetricsSpoolFileName(const Config& config);
std::string GetStatsSpoolFileName(const Config& config);
// Where a flush puts the spool files: the spool directory joined with their names.
std::filesystem::path GetMetricsSpoolFilePath(const Config& config);
std::filesystem::path GetStatsSpoolFilePath(const Config& config);
std::chrono::nanoseconds GetFlushInterval(const Config& config);
// Renames source to destination; when renaming fails (another file system), copies it to a hidden
// temporary name in the destination's directory and renames that over the destination, so the
// destination is replaced whole or left as it was.
Error MoveOrCopyFile(const std::filesystem::path& source, const std::filesystem::path& destination);
// UTC "YYYY-MM-DD hh:mm:ss".
std::string GetChainMonitoringTimestamp(std::chrono::system_clock::time_point t);

}  // namespace detail

}  // namespace plo::chainmonitoring
