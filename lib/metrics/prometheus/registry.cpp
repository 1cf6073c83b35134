/*
 * Keeps the registered collectors and the set of family names they described. Register validates
 * the names first and then, under the lock, refuses any name already taken; Gather copies the
 * collector list under the lock, collects outside it and sorts the families by name, and Expose
 * renders the result.
 */
#include "lib/metrics/prometheus/registry.h"

#include <fmt/format.h>

#include <algorithm>

#include "lib/metrics/prometheus/process_collector.h"

namespace plo::metrics::prometheus {

namespace {

constexpr std::string_view kReservedLabelPrefix = "__";
constexpr std::string_view kBucketLabel = "le";

bool IsLetterOrUnderscore(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsValidMetricName(std::string_view name) {
  // For example "a:b_1" and ":x" pass, while "1a" and "a-b" fail.
  if (name.empty() || !(IsLetterOrUnderscore(name[0]) || name[0] == ':')) return false;
  return std::ranges::all_of(
      name, [](char c) { return IsLetterOrUnderscore(c) || IsDigit(c) || c == ':'; });
}

bool IsValidLabelName(std::string_view name) {
  // Unlike metric names, label names allow no colon, and any name starting with "__" is refused.
  if (name.empty() || !IsLetterOrUnderscore(name[0]) || name.starts_with(kReservedLabelPrefix)) {
    return false;
  }
  return std::ranges::all_of(name, [](char c) { return IsLetterOrUnderscore(c) || IsDigit(c); });
}

Error Registry::Register(std::shared_ptr<Collector> collector) {
  const std::vector<Family> described = collector->Describe();
  for (const Family& f : described) {
    if (!IsValidMetricName(f.Name)) {
      return Error::New(fmt::format("invalid metric name '{}'", f.Name));
    }
    for (const std::string& label : f.LabelNames) {
      // "le" is refused on histograms because the exposition adds its own le label to every bucket
      // line.
      if (!IsValidLabelName(label) || (f.Kind == MetricKind::Histogram && label == kBucketLabel)) {
        return Error::New(fmt::format("invalid label name '{}' of metric '{}'", label, f.Name));
      }
    }
  }
  MutexLock lock(mutex_);
  // Every name is checked before any is inserted, so a refused registration leaves names_ and
  // collectors_ unchanged.
  for (const Family& f : described) {
    if (names_.contains(f.Name)) {
      return Error::New(fmt::format("metric '{}' is already registered", f.Name));
    }
  }
  for (const Family& f : described) names_.insert(f.Name);
  collectors_.push_back(std::move(collector));
  return {};
}

std::vector<Family> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    MutexLock lock(mutex_);
    // Collecting runs outside the lock on the copied shared_ptrs, so a slow collector does not
    // hold up Register, and the copies keep the collectors alive meanwhile.
    collectors = collectors_;
  }
  std::vector<Family> families;
  for (const auto& c : collectors) c->Collect(families);
  // Sorting by name makes the output independent of the order of registration.
  std::ranges::sort(families, std::less<>{}, &Family::Name);
  return families;
}

std::string Registry::Expose() const { return WriteText(Gather()); }

Registry& DefaultRegistry() {
  struct Default {
    // The process collector's fixed, valid names on an empty registry cannot clash.
    Default() { registry.Register(std::make_shared<ProcessCollector>()).IgnoreError(); }
    Registry registry;
  };
  static Default instance;
  return instance.registry;
}

}  // namespace plo::metrics::prometheus
