// Chain-monitoring metrics: gauges, rates and histograms that render themselves as lines of the
// chain-monitoring line format ("<type> <title>[,<subtitle>] <value>"). Every metric guards its
// own state with its own lock; updates and rendering are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/mutex.h"

namespace plo::chainmonitoring {

enum class MetricType : uint8_t {
  Unknown = 0,
  Gauge = 1,
  Rate = 2,
  String = 3,
  State = 4,
  Timestamp = 5,
  Histogram = 6,
  Stats = 7,
};

enum class Unit : uint8_t {
  None = 0,
  Bits = 1,
  Bytes = 2,
  Kilobits = 3,
  Kilobytes = 4,
  Megabits = 5,
  Megabytes = 6,
  Gigabits = 7,
  Gigabytes = 8,
  Seconds = 9,
  Milliseconds = 10,
  Minutes = 11,
};

// The period a rate refers to.
enum class UnitRate : uint8_t { None = 0, PerSecond = 1, PerMinute = 2, PerHour = 3 };

// The statistics a histogram reports, in the order of its lines.
enum class Aggregate : uint8_t { Avg = 0, Median = 1, P95 = 2, Max = 3, Count = 4 };

std::string_view Text(MetricType type);  // "gauge", "rate", "histogram", ...
std::string_view Text(Unit unit);        // "", "b", "B", ..., "ms", "Min"
std::string_view Text(UnitRate rate);    // "", "/s", "/m", "/h"
std::string_view Text(Aggregate agg);    // "Avg", "Median", "P95", "Max", "Count"
std::chrono::seconds Duration(UnitRate rate);

// A title, subtitle or check holds only ASCII letters, digits, "_", "-" and "."; empty is valid.
bool IsValidName(std::string_view name);
// Every maximal run of characters that IsValidName rejects becomes one copy of replacement.
std::string ReplaceInvalidCharacters(std::string_view in, std::string_view replacement);

// [title] when subtitle is empty, else [title, subtitle].
std::vector<std::string> MakeIdentifier(std::string_view title, std::string_view subtitle);

// The statistic over values (0 for an empty list); Count gives the number of values (a
// histogram's Count line reports its total appended instead, see HistogramMetric).
double ComputeAggregate(Aggregate agg, std::vector<double> values);

class Identifiable {
 public:
  virtual ~Identifiable() = default;
  virtual std::vector<std::string> GetIdentifier() const = 0;
  virtual MetricType GetMetricType() const = 0;
  // The display title: title, or title "," subtitle.
  virtual std::string GetTitle() const = 0;
};

class Marshaler {
 public:
  virtual ~Marshaler() = default;
  // The metric's lines, without line feeds; none while it has no value. Not const: a histogram
  // drops its expired values while rendering.
  virtual std::vector<std::string> MarshalLines() = 0;
};

// What a store holds: anything that can be identified and rendered.
class Metric : public Identifiable, public Marshaler {};

// The body of gauges and rates; T is double for gauges, uint64_t for rates.
template <typename T>
class GenericMetric : public Metric {
 public:
  std::vector<std::string> GetIdentifier() const override;
  MetricType GetMetricType() const override { return metricType_; }
  std::string GetTitle() const override;
  std::vector<std::string> MarshalLines() override;

  void SetValue(T value);
  T GetValue() const;
  // Sets the unit only while none is set: the first unit given stays.
  GenericMetric& WithUnit(Unit unit);

 protected:
  GenericMetric(std::string title, std::string subtitle, MetricType type);

  const std::string title_;
  const std::string subtitle_;  // may be empty
  const MetricType metricType_;
  mutable Mutex lock_;
  Unit unit_ PLO_GUARDED_BY(lock_) = Unit::None;
  UnitRate rate_ PLO_GUARDED_BY(lock_) = UnitRate::None;
  T value_ PLO_GUARDED_BY(lock_){};
  // False until the first set or increment: no line before that.
  bool valueSet_ PLO_GUARDED_BY(lock_) = false;
};

class GaugeMetric final : public GenericMetric<double> {
 public:
  GaugeMetric(std::string title, std::string subtitle);
};

// A counter that only grows (it wraps to 0 instead of overflowing), reported as its total.
class RateMetric final : public GenericMetric<uint64_t> {
 public:
  RateMetric(std::string title, std::string subtitle);
  void Increment() { IncrementBy(1); }
  // A negative n changes nothing; a sum beyond the largest uint64_t sets the value to 0.
  void IncrementBy(int64_t n);
  // Sets the unit rate only while none is set.
  RateMetric& WithRate(UnitRate rate);
};

// Values with the time they were appended; a value counts for `interval` after that. Renders five
// lines: Avg, Median, P95 and Max over the values that still count, and the total Count.
class HistogramMetric final : public Metric {
 public:
  using Clock = std::chrono::steady_clock;

  HistogramMetric(std::string title, std::chrono::nanoseconds interval);

  std::vector<std::string> GetIdentifier() const override { return {title_}; }
  MetricType GetMetricType() const override { return MetricType::Histogram; }
  std::string GetTitle() const override { return title_; }
  std::vector<std::string> MarshalLines() override;

  void Append(double value) { AppendAt(Clock::now(), value); }
  // Append with the time the value was measured (monotonic clock).
  void AppendAt(Clock::time_point at, double value);
  // Drops the values measured at or before now - interval and returns the rest, oldest first.
  std::vector<double> GetValues();
  // Values appended since creation, expired ones included.
  uint64_t GetCount() const;
  // Sets the unit only while none is set.
  HistogramMetric& WithUnit(Unit unit);

 private:
  struct TimeValue {
    Clock::time_point Time;
    double Value;
  };

  const std::string title_;
  const std::chrono::nanoseconds interval_;
  mutable Mutex lock_;
  Unit unit_ PLO_GUARDED_BY(lock_) = Unit::None;
  std::deque<TimeValue> values_ PLO_GUARDED_BY(lock_);  // oldest first
  uint64_t count_ PLO_GUARDED_BY(lock_) = 0;
};

}  // namespace plo::chainmonitoring
