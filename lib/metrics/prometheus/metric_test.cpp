/*
 * Exercises the metric types through their collectors: series identity and ordering in a vector,
 * the label-count check, a counter refusing to go down, function-read counters, gauge arithmetic,
 * where histogram observations land, cleaning of bounds, and recording from several threads while
 * collecting.
 */
#include "lib/metrics/prometheus/metric.h"

#include <gtest/gtest.h>

#include <thread>

namespace plo::metrics::prometheus {
namespace {

// Expects exactly one family; on a mismatch it still returns an empty Family, so the test goes on
// to report further failures.
Family CollectOne(const Collector& c) {
  std::vector<Family> out;
  c.Collect(out);
  EXPECT_EQ(out.size(), 1u);
  return out.empty() ? Family{} : out.front();
}

TEST(DefaultBucketsTest, AreTheStandardOnes) {
  EXPECT_EQ(DefaultBuckets(),
            (std::vector<double>{.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}));
}

TEST(CounterVecTest, OneSeriesPerLabelValuesSortedByValues) {
  CounterVec v("c_total", "C.", {"a", "b"});
  Counter* x = v.WithLabelValues({"2", "y"});
  ASSERT_NE(x, nullptr);
  x->Inc();
  x->Add(2.5);
  x->Add(-1);  // counters only go up
  // The same label values give back the same pointer; the value is now 1 + 2.5 = 3.5, since
  // Add(-1) was ignored.
  EXPECT_EQ(v.WithLabelValues({"2", "y"}), x);
  v.WithLabelValues({"1", "z"})->Inc();
  EXPECT_EQ(v.WithLabelValues({"only one"}), nullptr);
  EXPECT_EQ(v.WithLabelValues({"1", "2", "3"}), nullptr);

  Family f = CollectOne(v);
  EXPECT_EQ(f.Name, "c_total");
  EXPECT_EQ(f.Help, "C.");
  EXPECT_EQ(f.Kind, MetricKind::Counter);
  EXPECT_EQ(f.LabelNames, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(f.Samples.size(), 2u);
  // {"1", "z"} was created second but comes first, because series are ordered by their label
  // values.
  EXPECT_EQ(f.Samples[0].LabelValues, (std::vector<std::string>{"1", "z"}));
  EXPECT_EQ(f.Samples[0].Value, 1);
  EXPECT_EQ(f.Samples[1].LabelValues, (std::vector<std::string>{"2", "y"}));
  EXPECT_EQ(f.Samples[1].Value, 3.5);
}

TEST(CounterFuncTest, ReadsItsValueAtEachCollectionAndIsLeftOutWhileZero) {
  double value = 0;
  CounterFunc c("lost_total", "Lost.", [&value] { return value; });
  Family f = CollectOne(c);
  EXPECT_EQ(f.Name, "lost_total");
  EXPECT_EQ(f.Help, "Lost.");
  EXPECT_EQ(f.Kind, MetricKind::Counter);
  EXPECT_TRUE(f.Samples.empty());
  // A zero reading leaves the family without samples, and WriteText then writes nothing for it.
  EXPECT_EQ(WriteText({f}), "");
  value = 3;
  f = CollectOne(c);
  ASSERT_EQ(f.Samples.size(), 1u);
  EXPECT_EQ(f.Samples[0].Value, 3);
  EXPECT_EQ(WriteText({f}), "# HELP lost_total Lost.\n# TYPE lost_total counter\nlost_total 3\n");
}

TEST(GaugeVecTest, SetAndAdd) {
  GaugeVec v("g", "G.", {"source", "trainmode"});
  v.WithLabelValues({"TCMS", "A"})->Set(1);
  v.WithLabelValues({"TCMS", "A"})->Add(-1);
  v.WithLabelValues({"TCMS", "B"})->Set(1);
  Family f = CollectOne(v);
  ASSERT_EQ(f.Samples.size(), 2u);
  // Set(1) followed by Add(-1) on the same series leaves 0.
  EXPECT_EQ(f.Samples[0].Value, 0);
  EXPECT_EQ(f.Samples[1].Value, 1);
}

TEST(HistogramVecTest, BucketsAreCumulativeAndInfEqualsCount) {
  HistogramVec v("h_seconds", "H.", {"op"});
  Histogram* h = v.WithLabelValues({"x"});
  // 11.0 is above the last bound, 10, so it counts only toward Count: the last bucket stays at 5
  // while Count is 6, and Sum is 0.001 + 0.005 + 0.3 + 0.3 + 7 + 11 = 18.606.
  for (double s : {0.001, 0.005, 0.3, 0.3, 7.0, 11.0}) h->Observe(s);
  Family f = CollectOne(v);
  EXPECT_EQ(f.Bounds, DefaultBuckets());
  ASSERT_EQ(f.Samples.size(), 1u);
  const Sample& s = f.Samples[0];
  // .005 (le includes the bound): 2; .5: 4; 10: 5; +Inf: 6.
  EXPECT_EQ(s.Buckets, (std::vector<uint64_t>{2, 2, 2, 2, 2, 2, 4, 4, 4, 4, 5}));
  EXPECT_EQ(s.Count, 6u);
  EXPECT_DOUBLE_EQ(s.Sum, 18.606);
}

TEST(HistogramVecTest, CustomBoundsAreSortedAndCleaned) {
  HistogramVec v("h", "H.", {}, {2, 1, 2, std::numeric_limits<double>::infinity()});
  EXPECT_EQ(v.Describe().front().Bounds, (std::vector<double>{1, 2}));
}

TEST(MetricVecTest, ConcurrentRecordingAndCollecting) {
  CounterVec c("c_total", "C.", {"t"});
  HistogramVec h("h", "H.", {"t"});
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string label = std::to_string(t % 2);
        for (int i = 0; i < kPerThread; ++i) {
          c.WithLabelValues({label})->Inc();
          h.WithLabelValues({label})->Observe(0.01);
        }
      });
    }
    // Each snapshot's last bucket must equal its Count; this holds because 0.01 is within the
    // default bounds, and it would break if a snapshot mixed counts from different moments.
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        Family f = CollectOne(h);
        for (const Sample& s : f.Samples) EXPECT_EQ(s.Buckets.back(), s.Count);
      }
    });
  }
  // The jthreads join when the block ends, so by now two threads each have added to labels "0" and
  // "1", 20000 in all.
  Family f = CollectOne(c);
  ASSERT_EQ(f.Samples.size(), 2u);
  EXPECT_EQ(f.Samples[0].Value + f.Samples[1].Value, kThreads * kPerThread);
}

}  // namespace
}  // namespace plo::metrics::prometheus
