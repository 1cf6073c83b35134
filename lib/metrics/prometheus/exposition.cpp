/*
 * Renders gathered families in the Prometheus text exposition format. Each family with samples
 * gets HELP and TYPE lines, then one line per sample. Histogram samples expand into one bucket
 * line per bound, a +Inf bucket, _sum and _count. Label sets pair the family's label names with
 * each sample's values by position and escape every value.
 */
#include "lib/metrics/prometheus/exposition.h"

#include <fmt/format.h>

#include <cmath>

namespace plo::metrics::prometheus {

namespace {

constexpr std::string_view kBucketSuffix = "_bucket";
constexpr std::string_view kSumSuffix = "_sum";
constexpr std::string_view kCountSuffix = "_count";
constexpr std::string_view kBucketLabel = "le";
constexpr std::string_view kInf = "+Inf";

// Kinds outside the switch fall back to "untyped".
std::string_view TypeText(MetricKind kind) {
  switch (kind) {
    case MetricKind::Counter:
      return "counter";
    case MetricKind::Gauge:
      return "gauge";
    case MetricKind::Histogram:
      return "histogram";
  }
  return "untyped";
}

// `{a="x",b="y"}` from the family's label names and the sample's values, with an optional
// extra label (the bucket bound) last; nothing when there are no labels at all.
void AppendLabels(std::string& out, const Family& family, const Sample& sample,
                  std::string_view extraName = {}, std::string_view extraValue = {}) {
  // A family without labels writes no braces at all, e.g. "log_write_failures_total 0".
  if (family.LabelNames.empty() && extraName.empty()) return;
  out += '{';
  bool first = true;
  auto add = [&](std::string_view name, std::string_view value) {
    if (!first) out += ',';
    first = false;
    out += name;
    out += "=\"";
    out += EscapeLabelValue(value);
    out += '"';
  };
  // Pairs by position up to the shorter list, so surplus names or values are dropped instead of
  // read out of range.
  for (size_t i = 0; i < family.LabelNames.size() && i < sample.LabelValues.size(); ++i) {
    add(family.LabelNames[i], sample.LabelValues[i]);
  }
  // The bucket bound goes last, giving ...,direction="tx",le="+Inf" as the tests expect.
  if (!extraName.empty()) add(extraName, extraValue);
  out += '}';
}

void AppendLine(std::string& out, const Family& family, std::string_view suffix,
                const Sample& sample, std::string_view value, std::string_view extraName = {},
                std::string_view extraValue = {}) {
  out += family.Name;
  out += suffix;
  AppendLabels(out, family, sample, extraName, extraValue);
  out += ' ';
  out += value;
  out += '\n';
}

}  // namespace

// NaN and the infinities get the spellings the format requires; others use fmt's shortest
// round-trip form, so 1.0 gives "1" and 0.005 gives "0.005".
std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

// HELP text is not quoted, so only backslash and newline are escaped and quotes pass through.
std::string EscapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Label values sit inside quotes, so double quotes are escaped too: a"b\c becomes a\"b\\c.
std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

std::string WriteText(const std::vector<Family>& families) {
  std::string out;
  for (const Family& family : families) {
    // Families with no samples are omitted entirely, HELP included, which is why a freshly
    // configured registry exposes "".
    if (family.Samples.empty()) continue;
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", family.Name, EscapeHelp(family.Help),
                       family.Name, TypeText(family.Kind));
    for (const Sample& sample : family.Samples) {
      if (family.Kind != MetricKind::Histogram) {
        AppendLine(out, family, {}, sample, FormatValue(sample.Value));
        continue;
      }
      // le comes from FormatValue, so a bound of 0.005 prints as le="0.005".
      for (size_t i = 0; i < family.Bounds.size() && i < sample.Buckets.size(); ++i) {
        AppendLine(out, family, kBucketSuffix, sample, fmt::format("{}", sample.Buckets[i]),
                   kBucketLabel, FormatValue(family.Bounds[i]));
      }
      // Count is written both as the +Inf bucket and as _count, so the two always agree.
      const std::string count = fmt::format("{}", sample.Count);
      AppendLine(out, family, kBucketSuffix, sample, count, kBucketLabel, kInf);
      AppendLine(out, family, kSumSuffix, sample, FormatValue(sample.Sum));
      AppendLine(out, family, kCountSuffix, sample, count);
    }
  }
  return out;
}

}  // namespace plo::metrics::prometheus
