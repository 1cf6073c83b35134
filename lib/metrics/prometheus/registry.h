// A registry of collectors and its exposition: Gather asks every collector for its families at
// scrape time and returns them sorted by name. DefaultRegistry() is the process-wide one, which
// also holds the standard process collector.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/mutex.h"
#include "lib/metrics/prometheus/exposition.h"
#include "lib/metrics/prometheus/metric.h"

namespace plo::metrics::prometheus {

// Metric names match [a-zA-Z_:][a-zA-Z0-9_:]*; label names [a-zA-Z_][a-zA-Z0-9_]* and do not
// start with "__".
bool IsValidMetricName(std::string_view name);
bool IsValidLabelName(std::string_view name);

class Registry {
 public:
  // Fails when a family name is invalid or already registered, or when a vector has an invalid
  // label name (or "le" on a histogram); nothing is registered then.
  Error Register(std::shared_ptr<Collector> collector);
  // Every collector's families, sorted by name.
  std::vector<Family> Gather() const;
  // Gather in the text exposition format (kContentType).
  std::string Expose() const;

 private:
  mutable Mutex mutex_;  // guards the lists, not the collectors' values
  std::vector<std::shared_ptr<Collector>> collectors_ PLO_GUARDED_BY(mutex_);
  std::set<std::string, std::less<>> names_ PLO_GUARDED_BY(mutex_);
};

// The process-wide registry, with the process collector registered.
Registry& DefaultRegistry();

}  // namespace plo::metrics::prometheus
