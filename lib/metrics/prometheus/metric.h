// Counter, gauge and histogram vectors: one series per combination of label values, created on
// first use and kept for the life of the vector. Recording is a lookup under a shared lock (an
// exclusive one only when a series is created) and an atomic or briefly locked update; it never
// waits for I/O. Collecting copies the current values.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/mutex.h"
#include "lib/metrics/prometheus/exposition.h"

namespace plo::metrics::prometheus {

// .005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10 (seconds).
const std::vector<double>& DefaultBuckets();

// Something the registry asks for families at scrape time.
class Collector {
 public:
  virtual ~Collector() = default;
  // The families this collector produces, without samples (name, help, kind, labels).
  virtual std::vector<Family> Describe() const = 0;
  virtual void Collect(std::vector<Family>& out) const = 0;
};

class Counter {
 public:
  void Inc() { Add(1); }
  // Counters only go up: a negative or NaN v is ignored.
  void Add(double v);
  double Value() const { return value_.load(std::memory_order_relaxed); }
  void Snapshot(Sample& s) const { s.Value = Value(); }

 private:
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }
  void Snapshot(Sample& s) const { s.Value = Value(); }

 private:
  std::atomic<double> value_{0};
};

class Histogram {
 public:
  // bounds: increasing upper bounds; must outlive the histogram (the vector owns them).
  explicit Histogram(const std::vector<double>& bounds);
  void Observe(double v);
  // Buckets cumulative; the +Inf bucket equals count, from one consistent snapshot.
  void Snapshot(Sample& s) const;

 private:
  const std::vector<double>& bounds_;
  mutable Mutex mutex_;                                  // held for a few instructions
  std::vector<uint64_t> counts_ PLO_GUARDED_BY(mutex_);  // per bucket, not cumulative
  double sum_ PLO_GUARDED_BY(mutex_) = 0;
  uint64_t count_ PLO_GUARDED_BY(mutex_) = 0;
};

template <typename Child>
class MetricVec : public Collector {
 public:
  // The series for these label values (in the order of the label names), created on first use.
  // nullptr when the number of values differs from the number of label names.
  Child* WithLabelValues(std::span<const std::string_view> values);
  Child* WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }

  std::vector<Family> Describe() const override;
  void Collect(std::vector<Family>& out) const override;

 protected:
  MetricVec(std::string name, std::string help, MetricKind kind,
            std::vector<std::string> labelNames, std::vector<double> bounds = {});

 private:
  // Orders stored label values and looked-up ones alike, without building a key for a lookup.
  struct KeyLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return std::lexicographical_compare(
          a.begin(), a.end(), b.begin(), b.end(),
          [](std::string_view x, std::string_view y) { return x < y; });
    }
  };

  const std::string name_;
  const std::string help_;
  const MetricKind kind_;
  const std::vector<std::string> labelNames_;
  const std::vector<double> bounds_;  // histograms only
  mutable SharedMutex mutex_;         // guards the map, not the series' values
  std::map<std::vector<std::string>, std::unique_ptr<Child>, KeyLess> children_
      PLO_GUARDED_BY(mutex_);
};

class CounterVec final : public MetricVec<Counter> {
 public:
  CounterVec(std::string name, std::string help, std::vector<std::string> labelNames);
};

class GaugeVec final : public MetricVec<Gauge> {
 public:
  GaugeVec(std::string name, std::string help, std::vector<std::string> labelNames);
};

class HistogramVec final : public MetricVec<Histogram> {
 public:
  // The bounds are sorted, duplicates and non-finite ones dropped (+Inf is always there).
  HistogramVec(std::string name, std::string help, std::vector<std::string> labelNames,
               std::vector<double> bounds = DefaultBuckets());
};

// A counter without labels whose value a function reads at scrape time, for counts another
// component keeps. Like a series of a vector that was never recorded, it is left out of the
// exposition while it is zero.
class CounterFunc final : public Collector {
 public:
  CounterFunc(std::string name, std::string help, std::function<double()> read);
  std::vector<Family> Describe() const override;
  void Collect(std::vector<Family>& out) const override;

 private:
  const std::string name_;
  const std::string help_;
  const std::function<double()> read_;
};

}  // namespace plo::metrics::prometheus
