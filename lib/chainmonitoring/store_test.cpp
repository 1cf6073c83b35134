/*
 * Tests the store: that repeated requests return the same metric, that kind, check and identifier
 * keep metrics apart, that invalid names are rejected and logged, and that creation is logged. It
 * also covers per-check sort order, error joining in the ForEach walks, concurrent access, and how
 * the Spooler routes metrics into checks. The Listing helper flattens the store into (check,
 * display title) pairs in visit order, which most tests compare against.
 */
#include "lib/chainmonitoring/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "lib/base/testing/error_matchers.h"
#include "lib/chainmonitoring/spooler.h"
#include "lib/logging/testing/capture.h"

namespace plo::chainmonitoring {
namespace {

using std::chrono::minutes;

// check -> display titles, in visiting order.
std::vector<std::pair<std::string, std::string>> Listing(const Store& store) {
  std::vector<std::pair<std::string, std::string>> out;
  store
      .ForEachMetric([&](const std::string& check, Metric& m) {
        // Records the check and the display title for each visited metric.
        out.emplace_back(check, m.GetTitle());
        return Error{};
      })
      .IgnoreError();  // the visitor never fails
  return out;
}

TEST(StoreTest, ObtainingAgainReturnsTheSameMetric) {
  Store store;
  auto g = store.Gauge("c", "T", "s");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(store.Gauge("c", "T", "s"), g);
  auto r = store.Rate("c", "T", "");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(store.Rate("c", "T", ""), r);
  auto h = store.Histogram("c", "T", minutes(1));
  ASSERT_NE(h, nullptr);
  // The same histogram comes back although the interval differs, because interval matters only at
  // creation.
  EXPECT_EQ(store.Histogram("c", "T", minutes(2)), h);
  // Three entries share the title "T" but differ in kind.
  EXPECT_EQ(Listing(store).size(), 3u);
}

TEST(StoreTest, KindsAndChecksKeepMetricsApart) {
  Store store;
  auto g = store.Gauge("c", "T", "s");
  auto r = store.Rate("c", "T", "s");
  auto other = store.Gauge("d", "T", "s");
  // The casts to void* are needed because g and r have different pointer types.
  EXPECT_NE(static_cast<void*>(g.get()), static_cast<void*>(r.get()));
  EXPECT_NE(g, other);
  // The identifier [T] is not [T, s], so a gauge with an empty subtitle is a new metric.
  EXPECT_NE(store.Gauge("c", "T", ""), g);  // [T] is not [T, s]
}

TEST(StoreTest, InvalidNamesAreLoggedEveryTimeAndGiveNothing) {
  log::Capture capture;
  Store store;
  EXPECT_EQ(store.Rate("c", "ToKOVA_AMQP", "bad subtitle"), nullptr);
  // The repeated call is rejected and logged again, with no deduplication; it counts toward the 3
  // below.
  EXPECT_EQ(store.Rate("c", "ToKOVA_AMQP", "bad subtitle"), nullptr);
  // A slash is rejected, while an empty subtitle passes validation, as the valid Rate("c","T","")
  // calls show.
  EXPECT_EQ(store.Rate("c", "To/KOVA", ""), nullptr);
  EXPECT_EQ(capture.Count("Cannot add Chain Monitoring rate metric"), 3u);
  const auto entries = capture.Entries();
  auto first = std::ranges::find(entries, "Cannot add Chain Monitoring rate metric",
                                 &log::CapturedEntry::Message);
  ASSERT_NE(first, entries.end());
  EXPECT_EQ(first->Level, log::Level::Error);
  EXPECT_EQ(first->FieldText("error"),
            "invalid title, contains spaces or special characters: title 'ToKOVA_AMQP', "
            "subtitle 'bad subtitle'");

  EXPECT_EQ(store.Gauge("c", "a b", ""), nullptr);
  // The gauge message spells "monitoring" in lower case, exactly as the store writes it.
  EXPECT_EQ(capture.Count("Cannot add Chain monitoring gauge metric"), 1u);
  EXPECT_EQ(store.Histogram("c", "a\tb", minutes(1)), nullptr);
  EXPECT_EQ(capture.Count("Cannot add Chain Monitoring histogram metric"), 1u);
  // The histogram's error text has no subtitle part.
  EXPECT_EQ(capture.Entries().back().FieldText("error"),
            "invalid title, contains spaces or special characters: 'a\tb'");
  // Rejected calls never reach FindOrAdd, so not even an empty check appears.
  EXPECT_TRUE(Listing(store).empty());
}

TEST(StoreTest, CreationIsLoggedAtDebugLevelOnce) {
  log::Capture capture;
  Store store;
  store.Gauge("c", "FromRS_TCMS", "trainmode_Gereed");
  // The second identical call finds the existing gauge and logs nothing.
  store.Gauge("c", "FromRS_TCMS", "trainmode_Gereed");
  store.Rate("c", "ToKOVA_AMQP", "");
  store.Histogram("c", "ToKOVA_VQ", minutes(1));
  // A gauge's display title joins title and subtitle with a comma; a rate with an empty subtitle
  // below shows only its title.
  EXPECT_EQ(capture.Count("Added Chain Monitoring gauge metric FromRS_TCMS,trainmode_Gereed"), 1u);
  EXPECT_EQ(capture.Count("Added Chain Monitoring rate metric ToKOVA_AMQP"), 1u);
  EXPECT_EQ(capture.Count("Added Chain Monitoring histogram metric ToKOVA_VQ"), 1u);
  // Every captured line is debug level, so creation produces no info or error lines.
  for (const auto& e : capture.Entries()) EXPECT_EQ(e.Level, log::Level::Debug);
}

TEST(StoreTest, EachCheckIsSortedByDisplayTitleInByteOrderStably) {
  Store store;
  store.Rate("c", "b", "");
  store.Rate("c", "a", "");
  store.Gauge("c", "B", "");
  store.Gauge("c", "a", "");  // same display title as the rate "a": stays after it
  store.Rate("c", "a", "z");
  store.Gauge("d", "x", "");
  const auto listing = Listing(store);
  std::vector<std::pair<std::string, std::string>> inC;
  for (const auto& entry : listing) {
    if (entry.first == "c") inC.push_back(entry);
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"c", "B"}, {"c", "a"}, {"c", "a"}, {"c", "a,z"}, {"c", "b"}};
  EXPECT_EQ(inC, want);
  std::vector<MetricType> typesOfA;
  store
      .ForEachMetric([&](const std::string& check, Metric& m) {
        if (check == "c" && m.GetTitle() == "a") typesOfA.push_back(m.GetMetricType());
        return Error{};
      })
      .IgnoreError();  // the visitor never fails
  // The rate comes first because it was added first and the stable sort keeps equal titles in that
  // order.
  EXPECT_EQ(typesOfA, (std::vector<MetricType>{MetricType::Rate, MetricType::Gauge}));
  // Six in total, counting the gauge in check "d".
  EXPECT_EQ(listing.size(), 6u);
}

TEST(StoreTest, ForEachJoinsTheVisitErrors) {
  Store store;
  store.Rate("c", "a", "");
  store.Rate("c", "b", "");
  Error err = store.ForEachMetric(
      [](const std::string&, Metric& m) { return Error::New("failed " + m.GetTitle()); });
  // The errors are joined in list order, separated by a newline.
  EXPECT_EQ(err.Message(), "failed a\nfailed b");
  EXPECT_OK(store.ForEachMetric([](const std::string&, Metric&) { return Error{}; }));
  int stats = 0;
  EXPECT_OK(store.ForEachStat([&](const std::string&, Metric&) {
    ++stats;
    return Error{};
  }));
  // Nothing adds to stats_, so the visitor never runs.
  EXPECT_EQ(stats, 0);
}

TEST(StoreTest, ConcurrentProducersShareOneMetric) {
  Store store;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) store.Rate("c", "T", "s")->Increment();
      });
    }
    // The reader walks the metrics and marshals them while producers increment, exercising the
    // list lock against concurrent lookups.
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        store
            .ForEachMetric([](const std::string&, Metric& m) {
              m.MarshalLines();
              return Error{};
            })
            .IgnoreError();  // the visitor never fails
      }
    });
  }
  // The count equals 4 × 2000 = 8000 only if every thread got the same RateMetric and no increment
  // was lost.
  EXPECT_EQ(store.Rate("c", "T", "s")->GetValue(), static_cast<uint64_t>(kThreads * kPerThread));
}

TEST(SpoolerMetricsTest, MetricsGoIntoThePlaceholderCheckUntilTheSpoolerIsConfigured) {
  Store store;
  Spooler spooler(store);
  // Before Configure, the spooler files metrics under kServicePlaceholder, which the expected
  // listing shows as the check "{{.Service}}".
  ASSERT_EQ(spooler.GetService(), kServicePlaceholder);
  EXPECT_EQ(spooler.GetAggregationInterval(), kDefaultAggregationInterval);
  ASSERT_NE(spooler.Gauge("FromRS_TCMS", "trainmode_Gereed"), nullptr);
  Config config;
  config.Service = "plo_dorn";
  config.AggregationInterval = minutes(2);
  ASSERT_OK(spooler.Configure(config));
  EXPECT_EQ(spooler.GetService(), "plo_dorn");
  EXPECT_EQ(spooler.GetAggregationInterval(), minutes(2));
  ASSERT_NE(spooler.Rate("ToKOVA_AMQP", "measurements_sent_ok"), nullptr);
  ASSERT_NE(spooler.Histogram("ToKOVA_VQ"), nullptr);
  // After Configure, the spooler's histogram lives in check "plo_dorn", the same object the store
  // returns for that check.
  EXPECT_EQ(spooler.Histogram("ToKOVA_VQ"), store.Histogram("plo_dorn", "ToKOVA_VQ", minutes(2)));
  EXPECT_EQ(store.Rate("other", "a", ""), store.Rate("other", "a", ""));
  // The gauge obtained before Configure stays in the placeholder check; this one is a second
  // metric in "plo_dorn".
  EXPECT_EQ(spooler.Gauge("FromRS_TCMS", "trainmode_Gereed"),
            store.Gauge("plo_dorn", "FromRS_TCMS", "trainmode_Gereed"));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"other", "a"},
      {"plo_dorn", "FromRS_TCMS,trainmode_Gereed"},
      {"plo_dorn", "ToKOVA_AMQP,measurements_sent_ok"},
      {"plo_dorn", "ToKOVA_VQ"},
      {"{{.Service}}", "FromRS_TCMS,trainmode_Gereed"},
  };
  auto listing = Listing(store);
  // Sorting makes the comparison independent of visit order. '{' sorts after lowercase letters, so
  // the placeholder check comes last.
  std::ranges::sort(listing);
  EXPECT_EQ(listing, want);
}

}  // namespace
}  // namespace plo::chainmonitoring
