// The Prometheus text exposition format, version 0.0.4: families of samples as collected from
// the metrics, and their rendering (HELP and TYPE once per family before its samples, escaping,
// cumulative histogram buckets ending in +Inf, _sum and _count).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plo::metrics::prometheus {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4";

enum class MetricKind { Counter, Gauge, Histogram };

// One series of a family.
struct Sample {
  std::vector<std::string> LabelValues;  // in the order of Family::LabelNames
  double Value = 0;                      // counters and gauges
  std::vector<uint64_t> Buckets;         // histograms: cumulative count per upper bound
  double Sum = 0;                        // histograms
  uint64_t Count = 0;                    // histograms: also the +Inf bucket
};

struct Family {
  std::string Name;
  std::string Help;
  MetricKind Kind = MetricKind::Gauge;
  std::vector<std::string> LabelNames;
  std::vector<double> Bounds;  // histograms: increasing upper bounds, +Inf not included
  std::vector<Sample> Samples;
};

// The families in the given order; families without samples are left out.
std::string WriteText(const std::vector<Family>& families);

// A sample value as the format writes it: shortest round-trip form, "+Inf", "-Inf", "NaN".
std::string FormatValue(double value);

std::string EscapeHelp(std::string_view help);
std::string EscapeLabelValue(std::string_view value);

}  // namespace plo::metrics::prometheus
