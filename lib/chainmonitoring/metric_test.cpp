/*
 * Tests the metric text tables, prefix naming, name validation and the line format of gauges,
 * rates and histograms. The gauge cases pin down one-decimal rounding of the exact binary value.
 * The rate cases cover the no-line-until-set rule, overflow to zero, ignored negative increments
 * and concurrent increments. The aggregate table checks Avg, Median, P95 and Max on small sets.
 * The histogram tests cover expiry, the total Count that includes expired values, and the trace
 * log written for each dropped value.
 */
#include "lib/chainmonitoring/metric.h"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <thread>
#include <vector>

#include "lib/chainmonitoring/prefix.h"
#include "lib/logging/testing/capture.h"

namespace plo::chainmonitoring {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// The texts must follow the numeric order of each enum, because the lookup tables are indexed by
// that value.
TEST(TextsTest, EveryEnumValueHasItsText) {
  EXPECT_EQ(Text(MetricType::Unknown), "unknown");
  EXPECT_EQ(Text(MetricType::Gauge), "gauge");
  EXPECT_EQ(Text(MetricType::Rate), "rate");
  EXPECT_EQ(Text(MetricType::String), "string");
  EXPECT_EQ(Text(MetricType::State), "state");
  EXPECT_EQ(Text(MetricType::Timestamp), "timestamp");
  EXPECT_EQ(Text(MetricType::Histogram), "histogram");
  EXPECT_EQ(Text(MetricType::Stats), "stats");

  const std::vector<std::string_view> units = {"",   "b",  "B",  "Kb", "kB", "Mb",
                                               "MB", "Gb", "GB", "S",  "ms", "Min"};
  for (size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(Text(static_cast<Unit>(i)), units[i]) << i;
  }

  EXPECT_EQ(Text(UnitRate::None), "");
  EXPECT_EQ(Text(UnitRate::PerSecond), "/s");
  EXPECT_EQ(Text(UnitRate::PerMinute), "/m");
  EXPECT_EQ(Text(UnitRate::PerHour), "/h");
  // None has the same 60 s duration as PerMinute.
  EXPECT_EQ(Duration(UnitRate::None), seconds(60));
  EXPECT_EQ(Duration(UnitRate::PerSecond), seconds(1));
  EXPECT_EQ(Duration(UnitRate::PerMinute), seconds(60));
  EXPECT_EQ(Duration(UnitRate::PerHour), seconds(3600));

  EXPECT_EQ(Text(Aggregate::Avg), "Avg");
  EXPECT_EQ(Text(Aggregate::Median), "Median");
  EXPECT_EQ(Text(Aggregate::P95), "P95");
  EXPECT_EQ(Text(Aggregate::Max), "Max");
  EXPECT_EQ(Text(Aggregate::Count), "Count");
}

// GetName joins the prefix text and any names with '_'. With no names it is just the prefix.
TEST(PrefixTest, GetNameJoinsPrefixAndNamesWithUnderscore) {
  EXPECT_EQ(Text(Prefix::FromRS), "FromRS");
  EXPECT_EQ(Text(Prefix::ToRS), "ToRS");
  EXPECT_EQ(Text(Prefix::FromKOVA), "FromKOVA");
  EXPECT_EQ(Text(Prefix::ToKOVA), "ToKOVA");
  EXPECT_EQ(GetName(Prefix::ToKOVA, "AMQP"), "ToKOVA_AMQP");
  EXPECT_EQ(GetName(Prefix::FromRS, "TCMS", std::string("x")), "FromRS_TCMS_x");
  EXPECT_EQ(GetName(Prefix::ToRS), "ToRS");
}

// The "caf\xc3\xa9" case fails on its UTF-8 bytes, and "a,b" fails because ',' separates title
// from subtitle.
TEST(NameTest, IsValidName) {
  struct Case {
    std::string_view name;
    bool valid;
  };
  const Case cases[] = {
      {"", true},          {"plo_dorn", true},     {"A-z.0_9", true},
      {"Rail Svc", false}, {"a/b", false},         {"tab\there", false},
      {"line\n", false},   {"caf\xc3\xa9", false}, {"{{.Service}}", false},
      {"a,b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidName(c.name), c.valid) << c.name;
}

// The two bytes of é and the '!' that follows form one invalid run, so "caf\xc3\xa9!" becomes
// "cafx". An empty replacement deletes the run.
TEST(NameTest, ReplaceInvalidCharactersReplacesEachRunOnce) {
  EXPECT_EQ(ReplaceInvalidCharacters("a  b//c", "_"), "a_b_c");
  EXPECT_EQ(ReplaceInvalidCharacters(" lead and trail ", "-"), "-lead-and-trail-");
  EXPECT_EQ(ReplaceInvalidCharacters("valid_name", "_"), "valid_name");
  EXPECT_EQ(ReplaceInvalidCharacters("caf\xc3\xa9!", "x"), "cafx");
  EXPECT_EQ(ReplaceInvalidCharacters("", "_"), "");
  EXPECT_EQ(ReplaceInvalidCharacters("a b", ""), "ab");
}

std::vector<std::string> GaugeLine(double value) {
  GaugeMetric g("T", "");
  g.SetValue(value);
  return g.MarshalLines();
}

// 0.25 and 0.75 are exact ties and go to the even digit, giving 0.2 and 0.8. 0.35 is stored
// slightly below and -0.05 slightly beyond in magnitude, so they give 0.3 and -0.1. 2.5e-7 gives
// "0.0".
TEST(GaugeTest, ValueHasOneDecimalFromTheExactBinaryValueTiesToEven) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {0.25, "0.2"},   {0.35, "0.3"},   {0.75, "0.8"}, {1234.56, "1234.6"},
      {-2, "-2.0"},    {1, "1.0"},      {0, "0.0"},    {1e20, "100000000000000000000.0"},
      {-0.05, "-0.1"}, {2.5e-7, "0.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GaugeLine(c.value), std::vector<std::string>{"gauge T " + std::string(c.text)})
        << c.value;
  }
}

TEST(GenericMetricTest, TypeFieldCarriesMultiUnitAndRate) {
  GaugeMetric plain("FromRS_TCMS", "");
  plain.SetValue(1);
  EXPECT_EQ(plain.MarshalLines(), std::vector<std::string>{"gauge FromRS_TCMS 1.0"});

  GaugeMetric multi("FromRS_TCMS", "trainmode_Gereed");
  multi.SetValue(1);
  EXPECT_EQ(multi.MarshalLines(),
            std::vector<std::string>{"multi,gauge FromRS_TCMS,trainmode_Gereed 1.0"});

  GaugeMetric withUnit("T", "s");
  // The second WithUnit call is ignored, and 3.04 renders as "3.0".
  withUnit.WithUnit(Unit::Milliseconds).WithUnit(Unit::Seconds);  // the first unit stays
  withUnit.SetValue(3.04);
  EXPECT_EQ(withUnit.MarshalLines(), std::vector<std::string>{"multi,gauge:ms T,s 3.0"});

  RateMetric rate("ToKOVA_AMQP", "measurements_sent_ok");
  for (int i = 0; i < 42; ++i) rate.Increment();
  EXPECT_EQ(rate.MarshalLines(),
            std::vector<std::string>{"multi,rate ToKOVA_AMQP,measurements_sent_ok 42"});

  RateMetric perMinute("T", "Count");
  perMinute.WithRate(UnitRate::PerMinute).WithRate(UnitRate::PerHour);  // the first rate stays
  perMinute.SetValue(8);
  EXPECT_EQ(perMinute.MarshalLines(), std::vector<std::string>{"multi,rate:/m T,Count 8"});

  // A rate with both a unit and a rate writes them one after the other as "B/s".
  RateMetric unitAndRate("T", "");
  unitAndRate.WithUnit(Unit::Bytes);
  unitAndRate.WithRate(UnitRate::PerSecond);
  unitAndRate.IncrementBy(5);
  EXPECT_EQ(unitAndRate.MarshalLines(), std::vector<std::string>{"rate:B/s T 5"});
}

TEST(GenericMetricTest, IdentifierAndDisplayTitle) {
  GaugeMetric plain("T", "");
  EXPECT_EQ(plain.GetIdentifier(), std::vector<std::string>{"T"});
  EXPECT_EQ(plain.GetTitle(), "T");
  EXPECT_EQ(plain.GetMetricType(), MetricType::Gauge);
  RateMetric sub("T", "s");
  EXPECT_EQ(sub.GetIdentifier(), (std::vector<std::string>{"T", "s"}));
  EXPECT_EQ(sub.GetTitle(), "T,s");
  EXPECT_EQ(sub.GetMetricType(), MetricType::Rate);
}

// A negative increment must not make a line appear, while IncrementBy(0) does.
TEST(RateTest, NoLineUntilSetOrIncremented) {
  RateMetric rate("ToKOVA_AMQP", "");
  EXPECT_TRUE(rate.MarshalLines().empty());
  rate.IncrementBy(-5);
  EXPECT_TRUE(rate.MarshalLines().empty());
  rate.IncrementBy(0);
  EXPECT_EQ(rate.MarshalLines(), std::vector<std::string>{"rate ToKOVA_AMQP 0"});
  rate.IncrementBy(3);
  EXPECT_EQ(rate.MarshalLines(), std::vector<std::string>{"rate ToKOVA_AMQP 3"});
}

// The negative increment leaves max unchanged, and adding 1 to max wraps to 0. Adding INT64_MAX to
// max-2+2 = max also gives 0.
TEST(RateTest, OverflowGoesToZeroAndNegativeIncrementsAreIgnored) {
  RateMetric rate("T", "");
  rate.SetValue(std::numeric_limits<uint64_t>::max());
  rate.IncrementBy(-5);
  EXPECT_EQ(rate.GetValue(), std::numeric_limits<uint64_t>::max());
  rate.Increment();
  EXPECT_EQ(rate.GetValue(), 0u);
  rate.SetValue(std::numeric_limits<uint64_t>::max() - 2);
  rate.IncrementBy(2);
  EXPECT_EQ(rate.GetValue(), std::numeric_limits<uint64_t>::max());
  rate.IncrementBy(std::numeric_limits<int64_t>::max());
  EXPECT_EQ(rate.GetValue(), 0u);
}

// Four threads each add 10000, and all 40000 must be counted.
TEST(RateTest, ConcurrentIncrementsAllCount) {
  RateMetric rate("T", "");
  constexpr int kThreads = 4;
  constexpr int kPerThread = 10000;
  {
    // The jthreads join when this block ends, before the value is checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) rate.Increment();
      });
    }
  }
  EXPECT_EQ(rate.GetValue(), static_cast<uint64_t>(kThreads * kPerThread));
}

// An inclusive range: Range(1, 10) gives the ten values 1 to 10.
std::vector<double> Range(int from, int to) {
  std::vector<double> v(static_cast<size_t>(to - from + 1));
  std::iota(v.begin(), v.end(), from);
  return v;
}

// P95 cases: n=3 gives rank 2.85 and the mean of 12 and 20, 16. For 1..10 the rank is 9.5, giving
// the mean of 9 and 10, 9.5. For 1..40 the rank is exactly 38, giving the 38th value, 38.
TEST(AggregateTest, Definitions) {
  struct Case {
    std::vector<double> values;
    double avg, median, p95, max;
  };
  const Case cases[] = {
      {{}, 0, 0, 0, 0},
      {{7}, 7, 7, 7, 7},
      {{20, 10, 12}, 14, 12, 16, 20},
      {{4, 1, 3, 2}, 2.5, 2.5, 3.5, 4},
      {Range(1, 10), 5.5, 5.5, 9.5, 10},
      {Range(1, 20), 10.5, 10.5, 19, 20},
      {Range(1, 40), 20.5, 20.5, 38, 40},
      {{-1, -3}, -2, -2, -2, -1},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(ComputeAggregate(Aggregate::Avg, c.values), c.avg);
    EXPECT_DOUBLE_EQ(ComputeAggregate(Aggregate::Median, c.values), c.median);
    EXPECT_DOUBLE_EQ(ComputeAggregate(Aggregate::P95, c.values), c.p95);
    EXPECT_DOUBLE_EQ(ComputeAggregate(Aggregate::Max, c.values), c.max);
    EXPECT_DOUBLE_EQ(ComputeAggregate(Aggregate::Count, c.values),
                     static_cast<double>(c.values.size()));
  }
}

// The five values at now minus 5 min are beyond the 1 min interval and are dropped. That leaves
// 10, 12 and 20: Avg 14, Median 12, P95 16, Max 20. Count still reports all 8 appended.
TEST(HistogramTest, WorkedExampleWithExpiredValues) {
  HistogramMetric h("ToKOVA_VQ_api_state_2xx", minutes(1));
  h.WithUnit(Unit::Milliseconds);
  const auto old = HistogramMetric::Clock::now() - minutes(5);
  for (int i = 0; i < 5; ++i) h.AppendAt(old, 1000);
  h.Append(10);
  h.Append(12);
  h.Append(20);
  const std::vector<std::string> want = {
      "multi,gauge:ms ToKOVA_VQ_api_state_2xx,Avg 14.0",
      "multi,gauge:ms ToKOVA_VQ_api_state_2xx,Median 12.0",
      "multi,gauge:ms ToKOVA_VQ_api_state_2xx,P95 16.0",
      "multi,gauge:ms ToKOVA_VQ_api_state_2xx,Max 20.0",
      "multi,rate:/m ToKOVA_VQ_api_state_2xx,Count 8",
  };
  EXPECT_EQ(h.MarshalLines(), want);
  EXPECT_EQ(h.GetValues(), (std::vector<double>{10, 12, 20}));
  EXPECT_EQ(h.GetCount(), 8u);
  EXPECT_EQ(h.GetIdentifier(), std::vector<std::string>{"ToKOVA_VQ_api_state_2xx"});
  EXPECT_EQ(h.GetMetricType(), MetricType::Histogram);
}

// Every value has expired, so each statistic is 0.0. Count still shows 2, and no unit was set, so
// there is no ":ms".
TEST(HistogramTest, AllValuesExpiredRendersZeroStatisticsAndTheTotalCount) {
  // With a zero interval nothing measured up to now still counts.
  HistogramMetric h("H", std::chrono::nanoseconds::zero());
  h.Append(5);
  h.Append(9);
  const std::vector<std::string> want = {
      "multi,gauge H,Avg 0.0", "multi,gauge H,Median 0.0", "multi,gauge H,P95 0.0",
      "multi,gauge H,Max 0.0", "multi,rate:/m H,Count 2",
  };
  EXPECT_EQ(h.MarshalLines(), want);
}

// A single value takes the n == 1 path in P95 and equals every other statistic.
TEST(HistogramTest, SingleValueGivesItForEveryStatistic) {
  HistogramMetric h("H", minutes(1));
  h.Append(7);
  const std::vector<std::string> want = {
      "multi,gauge H,Avg 7.0", "multi,gauge H,Median 7.0", "multi,gauge H,P95 7.0",
      "multi,gauge H,Max 7.0", "multi,rate:/m H,Count 1",
  };
  EXPECT_EQ(h.MarshalLines(), want);
}

// With a 30 s interval, the values at -2 min and -1 min are removed and each is logged once. The
// value at now remains, and the count keeps all three.
TEST(HistogramTest, ExpiryDropsOnlyOldValuesAndTracesEach) {
  log::Capture capture(log::Level::Trace);
  HistogramMetric h("H", seconds(30));
  const auto now = HistogramMetric::Clock::now();
  h.AppendAt(now - minutes(2), 1);
  h.AppendAt(now, 2);
  // It is appended after a newer value, so expiry has to look past the front of the queue.
  h.AppendAt(now - minutes(1), 3);  // out of order: still dropped
  EXPECT_EQ(h.GetValues(), std::vector<double>{2});
  size_t traced = 0;
  for (const auto& e : capture.Entries()) {
    if (e.Level == log::Level::Trace &&
        e.Message.starts_with("Removing expired value measured at ")) {
      ++traced;
    }
  }
  EXPECT_EQ(traced, 2u);
  EXPECT_EQ(h.GetCount(), 3u);
}

// The second unit is ignored, so the Avg line carries ":S".
TEST(HistogramTest, FirstUnitStays) {
  HistogramMetric h("H", minutes(1));
  h.WithUnit(Unit::Seconds).WithUnit(Unit::Milliseconds);
  h.Append(1);
  EXPECT_EQ(h.MarshalLines().front(), "multi,gauge:S H,Avg 1.0");
}

}  // namespace
}  // namespace plo::chainmonitoring
