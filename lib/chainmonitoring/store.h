// The chain-monitoring store: named metrics grouped by check (the Checkmk service they are
// reported under), each check's list kept sorted by display title. The service has one, beside
// the spooler that renders it; producers obtain metrics through that spooler (Spooler::Gauge,
// Rate, Histogram), which names their check.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/mutex.h"
#include "lib/chainmonitoring/metric.h"

namespace plo::chainmonitoring {

class Store {
 public:
  using Visit = std::function<Error(const std::string& check, Metric& metric)>;

  // The metric with these names and this kind in the check, created when absent. nullptr (after
  // an error-level log line) when a name is invalid. A metric once returned is the same object on
  // every later call and stays alive as long as a caller holds it.
  std::shared_ptr<GaugeMetric> Gauge(std::string_view check, std::string_view title,
                                     std::string_view subtitle);
  std::shared_ptr<RateMetric> Rate(std::string_view check, std::string_view title,
                                   std::string_view subtitle);
  // interval applies only when the histogram is created.
  std::shared_ptr<HistogramMetric> Histogram(std::string_view check, std::string_view title,
                                             std::chrono::nanoseconds interval);

  // visit(check, metric) for every entry of the registry, each check's metrics in list order, all
  // under the registry's lock (so visit must not call back into the store). Returns the join of
  // visit's errors.
  Error ForEachMetric(const Visit& visit) const;
  Error ForEachStat(const Visit& visit) const;

 private:
  struct Entry {
    MetricType Type;
    std::vector<std::string> Identifier;
    std::string Title;  // display title, the sort key
    std::shared_ptr<chainmonitoring::Metric> Metric;
  };
  using Registry = std::map<std::string, std::vector<Entry>, std::less<>>;

  // The metric of this kind and identifier in the check, or the one make() returns, added to the
  // check's list; `added` tells which.
  template <typename M, typename Make>
  std::shared_ptr<M> FindOrAdd(std::string_view check, MetricType type,
                               std::vector<std::string> identifier, const Make& make, bool& added);
  static Error ForEach(const Registry& registry, const Visit& visit);

  mutable Mutex metricsLock_;  // guards the lists, not the metrics' values
  Registry metrics_ PLO_GUARDED_BY(metricsLock_);
  mutable Mutex statsLock_;
  // Statistics entries; nothing in this service adds to it.
  Registry stats_ PLO_GUARDED_BY(statsLock_);
};

}  // namespace plo::chainmonitoring
