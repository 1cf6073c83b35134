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
  std::vector<std::string> labelValues;  // in the order of Family::labelNames
  double value = 0;                      // counters and gauges
  std::vector<uint64_t> buckets;         // histograms: cumulative count per upper bound
  double sum = 0;                        // histograms
  uint64_t count = 0;                    // histograms: also the +Inf bucket
};

struct Family {
  std::string name;
  std::string help;
  MetricKind kind = MetricKind::Gauge;
  std::vector<std::string> labelNames;
  std::vector<double> bounds;  // histograms: increasing upper bounds, +Inf not included
  std::vector<Sample> samples;
};

// The families in the given order; families without samples are left out.
std::string WriteText(const std::vector<Family>& families);

// A sample value as the format writes it: shortest round-trip form, "+Inf", "-Inf", "NaN".
std::string FormatValue(double value);

std::string EscapeHelp(std::string_view help);
std::string EscapeLabelValue(std::string_view value);

}  // namespace plo::metrics::prometheus
