/*
 * Implements the recording types and their labelled vectors. A MetricVec maps each tuple of label
 * values to an owned child that is created on first lookup; recording goes straight to the child,
 * and Collect asks each child to Snapshot into a Sample while holding the map's shared lock. Every
 * histogram in a vector refers to the vector's one cleaned list of bounds. CounterFunc instead
 * calls its function at each collection.
 */
#include "lib/metrics/prometheus/metric.h"

#include <algorithm>
#include <cmath>

namespace plo::metrics::prometheus {

namespace {

// Bucket bounds must increase strictly; +Inf is always implied and NaN bounds nothing.
std::vector<double> IncreasingFiniteBounds(std::vector<double> bounds) {
  // Example: {2, 1, 2, +Inf} loses +Inf here, sorts to {1, 2, 2}, and after unique becomes {1, 2}.
  std::erase_if(bounds, [](double b) { return std::isnan(b) || std::isinf(b); });
  std::ranges::sort(bounds);
  auto dup = std::ranges::unique(bounds);
  bounds.erase(dup.begin(), dup.end());
  return bounds;
}

}  // namespace

const std::vector<double>& DefaultBuckets() {
  static const std::vector<double> kBuckets = {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10};
  return kBuckets;
}

void Counter::Add(double v) {
  // Written as !(v >= 0) so that NaN, for which every comparison is false, is rejected along with
  // negatives.
  if (!(v >= 0)) return;
  value_.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Histogram(const std::vector<double>& bounds)
    : bounds_(bounds), counts_(bounds.size(), 0) {}

void Histogram::Observe(double v) {
  // The first bound not below v: buckets are "less than or equal" (le).
  const auto i = static_cast<size_t>(std::ranges::lower_bound(bounds_, v) - bounds_.begin());
  MutexLock lock(mutex_);
  if (i < counts_.size()) ++counts_[i];
  sum_ += v;
  ++count_;
}

void Histogram::Snapshot(Sample& s) const {
  MutexLock lock(mutex_);
  s.Buckets.resize(counts_.size());
  uint64_t cumulative = 0;
  // Per-bucket counts become running totals, so {2, 0, 2} gives {2, 2, 4}; the lock is held for
  // the whole copy, so the buckets, Sum and Count all come from one moment.
  for (size_t i = 0; i < counts_.size(); ++i) {
    cumulative += counts_[i];
    s.Buckets[i] = cumulative;
  }
  s.Sum = sum_;
  s.Count = count_;
}

template <typename Child>
MetricVec<Child>::MetricVec(std::string name, std::string help, MetricKind kind,
                            std::vector<std::string> labelNames, std::vector<double> bounds)
    : name_(std::move(name)),
      help_(std::move(help)),
      kind_(kind),
      labelNames_(std::move(labelNames)),
      bounds_(std::move(bounds)) {}

template <typename Child>
Child* MetricVec<Child>::WithLabelValues(std::span<const std::string_view> values) {
  if (values.size() != labelNames_.size()) return nullptr;
  {
    // An existing series, the common case, needs only the shared lock; the transparent comparator
    // searches with the string_views directly, without building a key.
    ReaderLock lock(mutex_);
    auto it = children_.find(values);
    if (it != children_.end()) return it->second.get();
  }
  MutexLock lock(mutex_);
  // Looked up again under the exclusive lock, because another thread may have created the same
  // series between the release of the shared lock and this one.
  auto it = children_.find(values);
  if (it != children_.end()) return it->second.get();
  std::unique_ptr<Child> child;
  if constexpr (std::is_same_v<Child, Histogram>) {
    // Each histogram child refers to this vector's bounds_, which lives as long as the vector and
    // therefore as long as its children.
    child = std::make_unique<Histogram>(bounds_);
  } else {
    child = std::make_unique<Child>();
  }
  Child* raw = child.get();
  children_.emplace(std::vector<std::string>(values.begin(), values.end()), std::move(child));
  return raw;
}

template <typename Child>
std::vector<Family> MetricVec<Child>::Describe() const {
  return {Family{name_, help_, kind_, labelNames_, bounds_, {}}};
}

template <typename Child>
void MetricVec<Child>::Collect(std::vector<Family>& out) const {
  Family family{name_, help_, kind_, labelNames_, bounds_, {}};
  {
    ReaderLock lock(mutex_);
    family.Samples.reserve(children_.size());
    for (const auto& [labels, child] : children_) {
      Sample s;
      s.LabelValues = labels;
      child->Snapshot(s);
      family.Samples.push_back(std::move(s));
    }
  }
  out.push_back(std::move(family));
}

template class MetricVec<Counter>;
template class MetricVec<Gauge>;
template class MetricVec<Histogram>;

CounterVec::CounterVec(std::string name, std::string help, std::vector<std::string> labelNames)
    : MetricVec(std::move(name), std::move(help), MetricKind::Counter, std::move(labelNames)) {}

GaugeVec::GaugeVec(std::string name, std::string help, std::vector<std::string> labelNames)
    : MetricVec(std::move(name), std::move(help), MetricKind::Gauge, std::move(labelNames)) {}

HistogramVec::HistogramVec(std::string name, std::string help, std::vector<std::string> labelNames,
                           std::vector<double> bounds)
    : MetricVec(std::move(name), std::move(help), MetricKind::Histogram, std::move(labelNames),
                IncreasingFiniteBounds(std::move(bounds))) {}

CounterFunc::CounterFunc(std::string name, std::string help, std::function<double()> read)
    : name_(std::move(name)), help_(std::move(help)), read_(std::move(read)) {}

std::vector<Family> CounterFunc::Describe() const {
  Family family;
  family.Name = name_;
  family.Help = help_;
  family.Kind = MetricKind::Counter;
  return {family};
}

void CounterFunc::Collect(std::vector<Family>& out) const {
  std::vector<Family> family = Describe();
  // Only a strictly positive reading adds a sample; zero, a negative value or NaN leave the family
  // empty, and WriteText then omits it.
  if (const double value = read_(); value > 0) family[0].Samples.emplace_back().Value = value;
  out.push_back(std::move(family[0]));
}

}  // namespace plo::metrics::prometheus
