/*
 * Implements the metric types declared in metric.h and the helpers that render them as text lines.
 * Gauges and rates share GenericMetric. Its setters change the value, unit and rate under the
 * metric's lock, and MarshalLines copies them under that lock before formatting a single line.
 * HistogramMetric keeps timestamped values and drops those older than its interval whenever it
 * reads them. It renders through short-lived GaugeMetric and RateMetric objects, one for each
 * statistic. Name checking, run replacement, enum texts and ComputeAggregate are free functions
 * that the metrics and their callers share.
 */
#include "lib/chainmonitoring/metric.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <system_error>

#include "lib/logging/log.h"

namespace plo::chainmonitoring {

namespace {

// Each table is indexed by the numeric value of its enum, so its order must match the declaration.
// at() throws std::out_of_range for a value outside the table.
constexpr std::array<std::string_view, 8> kMetricTypeTexts = {
    "unknown", "gauge", "rate", "string", "state", "timestamp", "histogram", "stats"};
constexpr std::array<std::string_view, 12> kUnitTexts = {"",   "b",  "B",  "Kb", "kB", "Mb",
                                                         "MB", "Gb", "GB", "S",  "ms", "Min"};
constexpr std::array<std::string_view, 4> kUnitRateTexts = {"", "/s", "/m", "/h"};
// UnitRate::None maps to the same 60 s as PerMinute.
constexpr std::array<std::chrono::seconds, 4> kUnitRateDurations = {
    std::chrono::seconds(60), std::chrono::seconds(1), std::chrono::seconds(60),
    std::chrono::seconds(3600)};
constexpr std::array<std::string_view, 5> kAggregateTexts = {"Avg", "Median", "P95", "Max",
                                                             "Count"};

// The statistics of a histogram computed from its values, in the order of its lines; the Count
// line follows them.
constexpr std::array<Aggregate, 4> kValueAggregates = {Aggregate::Avg, Aggregate::Median,
                                                       Aggregate::P95, Aggregate::Max};

// Goes in front of the type field whenever a metric has a subtitle, as in "multi,gauge T,s 1.0".
constexpr std::string_view kMultiPrefix = "multi,";
// IsValidChar rejects ',', so a valid title or subtitle cannot contain this separator.
constexpr char kSubtitleSeparator = ',';
constexpr double kP95Fraction = 0.95;
// Gauge values are written with exactly this many digits after the decimal point.
constexpr int kGaugeDecimals = 1;

// ASCII letters, digits, '_', '-' and '.' only. Each byte of a multi-byte UTF-8 character falls
// outside these ranges and is rejected.
bool IsValidChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// Fixed notation with one decimal from the exact binary value; exact ties go to the even digit.
std::string FormatValue(double value) {
  // Large enough for the longest double in fixed notation (309 digits, sign, point, decimal).
  std::array<char, 2 * std::numeric_limits<double>::max_exponent10 + 8> buf;
  // to_chars rounds the exact binary value. 0.35 is stored slightly below 0.35 and gives "0.3",
  // while 0.25 is an exact tie and goes to the even digit, "0.2". If the conversion fails, the
  // value is rendered as an empty string.
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                                 std::chars_format::fixed, kGaugeDecimals);
  return ec == std::errc() ? std::string(buf.data(), end) : std::string();
}

// Rates render as plain integers with no decimal point.
std::string FormatValue(uint64_t value) { return fmt::format("{}", value); }

double Mean(double a, double b) { return (a + b) / 2; }

}  // namespace

// These index the tables above, so an enum value outside them throws instead of reading past the
// end.
std::string_view Text(MetricType type) { return kMetricTypeTexts.at(static_cast<size_t>(type)); }
std::string_view Text(Unit unit) { return kUnitTexts.at(static_cast<size_t>(unit)); }
std::string_view Text(UnitRate rate) { return kUnitRateTexts.at(static_cast<size_t>(rate)); }
std::string_view Text(Aggregate agg) { return kAggregateTexts.at(static_cast<size_t>(agg)); }
std::chrono::seconds Duration(UnitRate rate) {
  return kUnitRateDurations.at(static_cast<size_t>(rate));
}

// all_of is true for an empty range, so the empty name is valid.
bool IsValidName(std::string_view name) { return std::ranges::all_of(name, IsValidChar); }

// Only the first invalid character of a run adds the replacement. For example, "a  b//c" with "_"
// gives "a_b_c", and an empty replacement simply deletes every invalid run.
std::string ReplaceInvalidCharacters(std::string_view in, std::string_view replacement) {
  std::string out;
  out.reserve(in.size());
  bool inInvalidRun = false;
  for (char c : in) {
    if (IsValidChar(c)) {
      out += c;
      inInvalidRun = false;
    } else if (!inInvalidRun) {
      out += replacement;
      inInvalidRun = true;
    }
  }
  return out;
}

std::vector<std::string> MakeIdentifier(std::string_view title, std::string_view subtitle) {
  if (subtitle.empty()) return {std::string(title)};
  return {std::string(title), std::string(subtitle)};
}

// values is taken by value, so sorting for Median and P95 never reorders the caller's vector. An
// empty list gives 0 for every statistic, Count included.
double ComputeAggregate(Aggregate agg, std::vector<double> values) {
  if (values.empty()) return 0;
  const size_t n = values.size();
  switch (agg) {
    case Aggregate::Avg:
      return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(n);
    case Aggregate::Max:
      return *std::ranges::max_element(values);
    case Aggregate::Count:
      return static_cast<double>(n);
    case Aggregate::Median:
      std::ranges::sort(values);
      // An even count averages the two middle values. For example, {4,1,3,2} sorts to 1,2,3,4, and
      // the mean of 2 and 3 is 2.5.
      return n % 2 == 1 ? values[n / 2] : Mean(values[n / 2 - 1], values[n / 2]);
    case Aggregate::P95: {
      // For one value the rank is 0.95, which would make i 0 and read values[-1].
      if (n == 1) return values[0];
      std::ranges::sort(values);
      // Worked example with {20,10,12}: the rank is 2.85 and i is 2, so the result is the mean of
      // the sorted values[1] and values[2], (12+20)/2 = 16. For 1..20 the rank is exactly 19,
      // which gives values[18] = 19.
      const double rank = kP95Fraction * static_cast<double>(n);
      const double whole = std::floor(rank);
      const auto i = static_cast<size_t>(whole);
      // A whole rank names the value at that 1-based rank; otherwise the two around it are
      // averaged. For n >= 2 the rank is at least 1.9, so i >= 1.
      return rank == whole ? values[i - 1] : Mean(values[i - 1], values[i]);
    }
  }
  // Reached only for a value outside the declared enumerators.
  return 0;
}

// The type is fixed at construction. GaugeMetric and RateMetric each pass their own.
template <typename T>
GenericMetric<T>::GenericMetric(std::string title, std::string subtitle, MetricType type)
    : title_(std::move(title)), subtitle_(std::move(subtitle)), metricType_(type) {}

template <typename T>
std::vector<std::string> GenericMetric<T>::GetIdentifier() const {
  return MakeIdentifier(title_, subtitle_);
}

// The display title is "title,subtitle", for example "T,s". Without a subtitle it is the bare
// title.
template <typename T>
std::string GenericMetric<T>::GetTitle() const {
  if (subtitle_.empty()) return title_;
  return title_ + kSubtitleSeparator + subtitle_;
}

template <typename T>
std::vector<std::string> GenericMetric<T>::MarshalLines() {
  Unit unit;
  UnitRate rate;
  T value;
  {
    MutexLock lock(lock_);
    if (!valueSet_) return {};
    unit = unit_;
    rate = rate_;
    value = value_;
  }
  // A unit rate is written only for rates, so a gauge ignores rate_.
  const bool hasUnitRate = metricType_ == MetricType::Rate && rate != UnitRate::None;
  std::string line;
  if (!subtitle_.empty()) line += kMultiPrefix;
  line += Text(metricType_);
  // The type field gains ":unit" and, for a rate, the rate text. For example, "rate:B/s" or
  // "gauge:ms". With neither, it stays bare.
  if (unit != Unit::None || hasUnitRate) {
    line += ':';
    line += Text(unit);
    if (hasUnitRate) line += Text(rate);
  }
  line += ' ';
  line += GetTitle();
  line += ' ';
  // The FormatValue overload is chosen by T: one decimal for double, a plain integer for uint64_t.
  line += FormatValue(value);
  return {std::move(line)};
}

// Marks the metric as set, so lines are rendered from now on.
template <typename T>
void GenericMetric<T>::SetValue(T value) {
  MutexLock lock(lock_);
  value_ = value;
  valueSet_ = true;
}

template <typename T>
T GenericMetric<T>::GetValue() const {
  MutexLock lock(lock_);
  return value_;
}

// Only the first unit is kept. A later call on a metric that already has a unit changes nothing.
template <typename T>
GenericMetric<T>& GenericMetric<T>::WithUnit(Unit unit) {
  MutexLock lock(lock_);
  if (unit_ == Unit::None) unit_ = unit;
  return *this;
}

// The member templates are defined in this file, so only these two instantiations exist for other
// files to link against.
template class GenericMetric<double>;
template class GenericMetric<uint64_t>;

GaugeMetric::GaugeMetric(std::string title, std::string subtitle)
    : GenericMetric(std::move(title), std::move(subtitle), MetricType::Gauge) {}

RateMetric::RateMetric(std::string title, std::string subtitle)
    : GenericMetric(std::move(title), std::move(subtitle), MetricType::Rate) {}

// A negative n returns before valueSet_ is touched, so it neither changes the value nor makes a
// line appear. IncrementBy(0), by contrast, sets the value to 0 and enables rendering.
void RateMetric::IncrementBy(int64_t n) {
  if (n < 0) return;
  const auto add = static_cast<uint64_t>(n);
  MutexLock lock(lock_);
  // The comparison runs before the addition, so it never wraps. For example, max-2 plus 2 gives
  // max, while max plus 1 gives 0.
  value_ = value_ > std::numeric_limits<uint64_t>::max() - add ? 0 : value_ + add;
  valueSet_ = true;
}

RateMetric& RateMetric::WithRate(UnitRate rate) {
  MutexLock lock(lock_);
  if (rate_ == UnitRate::None) rate_ = rate;
  return *this;
}

HistogramMetric::HistogramMetric(std::string title, std::chrono::nanoseconds interval)
    : title_(std::move(title)), interval_(interval) {}

// count_ grows on every append and is never lowered by expiry.
void HistogramMetric::AppendAt(Clock::time_point at, double value) {
  MutexLock lock(lock_);
  values_.push_back(TimeValue{at, value});
  ++count_;
}

// now is read once before the lock. Every entry with Time at or before now minus interval_ is
// removed for good, so a zero interval drops everything appended up to now. The remaining values
// are copied out while the lock is still held.
std::vector<double> HistogramMetric::GetValues() {
  std::vector<Clock::time_point> expired;
  std::vector<double> values;
  const Clock::time_point now = Clock::now();
  {
    MutexLock lock(lock_);
    const Clock::time_point oldest = now - interval_;
    // Expired times are collected only when trace logging is on. The log calls themselves run
    // after the lock is released.
    const bool traced = log::Enabled(log::Level::Trace);
    // Values appended with an earlier time than their predecessor (AppendAt) may sit behind a
    // younger one: every entry is looked at, not only the oldest.
    std::erase_if(values_, [&](const TimeValue& tv) {
      if (tv.Time > oldest) return false;
      if (traced) expired.push_back(tv.Time);
      return true;
    });
    values.reserve(values_.size());
    for (const TimeValue& tv : values_) values.push_back(tv.Value);
  }
  // The monotonic times are shown as wall-clock times, relative to now.
  const auto wallNow = std::chrono::system_clock::now();
  for (Clock::time_point t : expired) {
    // A steady-clock time cannot be shown as a date, so each expired entry's age (now - t) is
    // subtracted from the current system time.
    const auto measuredAt = std::chrono::time_point_cast<std::chrono::milliseconds>(
        wallNow - std::chrono::duration_cast<std::chrono::system_clock::duration>(now - t));
    log::Trace("Removing expired value measured at {:%FT%TZ}", measuredAt);
  }
  return values;
}

uint64_t HistogramMetric::GetCount() const {
  MutexLock lock(lock_);
  return count_;
}

HistogramMetric& HistogramMetric::WithUnit(Unit unit) {
  MutexLock lock(lock_);
  if (unit_ == Unit::None) unit_ = unit;
  return *this;
}

// The unit is read once. Each of the four statistics is rendered by a temporary GaugeMetric whose
// subtitle is the statistic's text, which produces lines such as "multi,gauge:ms T,Avg 14.0".
// Count is a per-minute RateMetric that carries the total from GetCount and no unit.
std::vector<std::string> HistogramMetric::MarshalLines() {
  Unit unit;
  {
    MutexLock lock(lock_);
    unit = unit_;
  }
  std::vector<std::string> lines;
  for (Aggregate agg : kValueAggregates) {
    GaugeMetric stat(title_, std::string(Text(agg)));
    stat.WithUnit(unit);
    // GetValues is called again for each statistic, so a value that expires between calls is
    // missing from the later statistics.
    stat.SetValue(ComputeAggregate(agg, GetValues()));
    for (std::string& line : stat.MarshalLines()) lines.push_back(std::move(line));
  }
  RateMetric count(title_, std::string(Text(Aggregate::Count)));
  count.WithRate(UnitRate::PerMinute);
  count.SetValue(GetCount());
  for (std::string& line : count.MarshalLines()) lines.push_back(std::move(line));
  return lines;
}

}  // namespace plo::chainmonitoring
