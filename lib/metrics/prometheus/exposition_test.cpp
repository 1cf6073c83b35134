/*
 * Checks the text exposition against exact expected output: how values are formatted, the two
 * escaping rules, and whole documents for counter, gauge and histogram families, including a
 * family that vanishes and histogram series that expand into bucket, sum and count lines.
 */
#include "lib/metrics/prometheus/exposition.h"

#include <gtest/gtest.h>

#include <limits>

namespace plo::metrics::prometheus {
namespace {

TEST(FormatValueTest, ShortestRoundTripAndSpecialValues) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {0.005, "0.005"},
      {2.5, "2.5"},
      {-3, "-3"},
      {1e-7, "1e-07"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  // Every case compares exact text, so 0.1 + 0.2 must print all 17 significant digits it needs to
  // round-trip, while 1e-7 takes the exponent form with two exponent digits.
  for (const Case& c : cases) EXPECT_EQ(FormatValue(c.value), c.text);
}

TEST(EscapeTest, HelpEscapesBackslashAndNewlineOnly) {
  // Help text keeps its double quotes; only the backslash and the newline become two-character
  // escapes.
  EXPECT_EQ(EscapeHelp("a\\b\nc \"q\""), "a\\\\b\\nc \"q\"");
}

TEST(EscapeTest, LabelValueEscapesBackslashQuoteAndNewline) {
  // In label values the double quote is escaped too, because the value is written between quotes;
  // slashes and dots pass through unchanged.
  EXPECT_EQ(EscapeLabelValue("a\\b\nc \"q\""), "a\\\\b\\nc \\\"q\\\"");
  EXPECT_EQ(EscapeLabelValue("pubsub/kova/toshore/1234/plo/measurements.v1"),
            "pubsub/kova/toshore/1234/plo/measurements.v1");
}

TEST(WriteTextTest, CounterAndGaugeFamilies) {
  Family counter{
      "requests_total", "Requests.\nAll of them.", MetricKind::Counter, {"path", "status"}, {}, {}};
  counter.Samples.push_back(Sample{{"/a", "200"}, 3, {}, 0, 0});
  counter.Samples.push_back(Sample{{"say \"hi\"", "500"}, 1.5, {}, 0, 0});
  Family gauge{"up", "Up.", MetricKind::Gauge, {}, {}, {}};
  gauge.Samples.push_back(Sample{{}, 1, {}, 0, 0});
  Family empty{"never_total", "Never.", MetricKind::Counter, {"x"}, {}, {}};
  // The family with no samples sits between the other two and yields no HELP or TYPE line at all;
  // the rest keep the order of the argument.
  EXPECT_EQ(WriteText({counter, empty, gauge}),
            "# HELP requests_total Requests.\\nAll of them.\n"
            "# TYPE requests_total counter\n"
            "requests_total{path=\"/a\",status=\"200\"} 3\n"
            "requests_total{path=\"say \\\"hi\\\"\",status=\"500\"} 1.5\n"
            "# HELP up Up.\n"
            "# TYPE up gauge\n"
            "up 1\n");
}

TEST(WriteTextTest, HistogramBucketsSumAndCount) {
  Family h{"latency_seconds", "Latency.", MetricKind::Histogram, {"op"}, {0.1, 1}, {}};
  // Buckets {2, 3} are already cumulative for bounds 0.1 and 1; the +Inf line prints Count, 4,
  // which is not stored as a bucket.
  h.Samples.push_back(Sample{{"get"}, 0, {2, 3}, 2.25, 4});
  EXPECT_EQ(WriteText({h}),
            "# HELP latency_seconds Latency.\n"
            "# TYPE latency_seconds histogram\n"
            "latency_seconds_bucket{op=\"get\",le=\"0.1\"} 2\n"
            "latency_seconds_bucket{op=\"get\",le=\"1\"} 3\n"
            "latency_seconds_bucket{op=\"get\",le=\"+Inf\"} 4\n"
            "latency_seconds_sum{op=\"get\"} 2.25\n"
            "latency_seconds_count{op=\"get\"} 4\n");
}

TEST(WriteTextTest, HistogramWithoutLabels) {
  Family h{"h", "H.", MetricKind::Histogram, {}, {1}, {}};
  h.Samples.push_back(Sample{{}, 0, {1}, 0.5, 1});
  EXPECT_EQ(WriteText({h}),
            "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 1\n"
            "h_sum 0.5\nh_count 1\n");
}

}  // namespace
}  // namespace plo::metrics::prometheus
