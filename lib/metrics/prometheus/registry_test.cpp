/*
 * Tests of the Prometheus registry: which metric and label names pass, which registrations fail
 * and leave no trace, how Expose orders families and their samples, and that DefaultRegistry is
 * one instance carrying the process collector's families.
 */
#include "lib/metrics/prometheus/registry.h"

#include <gtest/gtest.h>

#include "lib/base/testing/error_matchers.h"

namespace plo::metrics::prometheus {
namespace {

// Colons are allowed in metric names but not in label names. A label may start with one underscore
// but not two. Neither kind may be empty or start with a digit.
TEST(NameTest, MetricAndLabelNames) {
  EXPECT_TRUE(IsValidMetricName("amqp_messages_total"));
  EXPECT_TRUE(IsValidMetricName(":a:b_1"));
  EXPECT_FALSE(IsValidMetricName(""));
  EXPECT_FALSE(IsValidMetricName("1abc"));
  EXPECT_FALSE(IsValidMetricName("a-b"));
  EXPECT_TRUE(IsValidLabelName("message_type"));
  EXPECT_TRUE(IsValidLabelName("_x"));
  EXPECT_FALSE(IsValidLabelName("__reserved"));
  EXPECT_FALSE(IsValidLabelName("a:b"));
  EXPECT_FALSE(IsValidLabelName("9"));
  EXPECT_FALSE(IsValidLabelName(""));
}

// A name clash fails whatever the kind (here a gauge after a counter of the same name). A
// histogram may not declare "le" because its bucket samples add that label themselves.
TEST(RegistryTest, RejectsDuplicateAndInvalidRegistrations) {
  Registry r;
  EXPECT_OK(
      r.Register(std::make_shared<CounterVec>("a_total", "A.", std::vector<std::string>{"x"})));
  EXPECT_EQ(
      r.Register(std::make_shared<GaugeVec>("a_total", "A.", std::vector<std::string>{})).Message(),
      "metric 'a_total' is already registered");
  EXPECT_EQ(
      r.Register(std::make_shared<GaugeVec>("b-c", "B.", std::vector<std::string>{})).Message(),
      "invalid metric name 'b-c'");
  EXPECT_EQ(r.Register(std::make_shared<GaugeVec>("g", "G.", std::vector<std::string>{"bad-label"}))
                .Message(),
            "invalid label name 'bad-label' of metric 'g'");
  EXPECT_EQ(r.Register(std::make_shared<HistogramVec>("h", "H.", std::vector<std::string>{"le"}))
                .Message(),
            "invalid label name 'le' of metric 'h'");
  // A rejected registration leaves its name free.
  EXPECT_OK(r.Register(std::make_shared<GaugeVec>("g", "G.", std::vector<std::string>{"ok"})));
}

// Registered as z, a, m but exposed as a then z, with each family's children in label-value order
// although "2" was recorded first. m_count has no child, so it prints not even its HELP and TYPE
// lines. Buckets are cumulative: 0.5 falls in le=1 and in +Inf, while 3 falls only in +Inf.
TEST(RegistryTest, ExposesFamiliesSortedByNameEachContiguous) {
  Registry r;
  auto z = std::make_shared<CounterVec>("z_total", "Z.", std::vector<std::string>{"k"});
  auto a = std::make_shared<HistogramVec>("a_seconds", "A.", std::vector<std::string>{"k"},
                                          std::vector<double>{1});
  auto unused = std::make_shared<CounterVec>("m_count", "M.", std::vector<std::string>{"k"});
  ASSERT_OK(r.Register(z));
  ASSERT_OK(r.Register(a));
  ASSERT_OK(r.Register(unused));
  z->WithLabelValues({"2"})->Inc();
  a->WithLabelValues({"1"})->Observe(0.5);
  z->WithLabelValues({"1"})->Inc();
  a->WithLabelValues({"2"})->Observe(3);
  EXPECT_EQ(r.Expose(),
            "# HELP a_seconds A.\n"
            "# TYPE a_seconds histogram\n"
            "a_seconds_bucket{k=\"1\",le=\"1\"} 1\n"
            "a_seconds_bucket{k=\"1\",le=\"+Inf\"} 1\n"
            "a_seconds_sum{k=\"1\"} 0.5\n"
            "a_seconds_count{k=\"1\"} 1\n"
            "a_seconds_bucket{k=\"2\",le=\"1\"} 0\n"
            "a_seconds_bucket{k=\"2\",le=\"+Inf\"} 1\n"
            "a_seconds_sum{k=\"2\"} 3\n"
            "a_seconds_count{k=\"2\"} 1\n"
            "# HELP z_total Z.\n"
            "# TYPE z_total counter\n"
            "z_total{k=\"1\"} 1\n"
            "z_total{k=\"2\"} 1\n");
}

TEST(DefaultRegistryTest, HoldsTheProcessCollector) {
  const std::string text = DefaultRegistry().Expose();
  for (std::string_view name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                                "process_virtual_memory_bytes", "process_open_fds",
                                "process_max_fds", "process_start_time_seconds"}) {
    // Only the TYPE line is checked, since the process values differ from run to run.
    EXPECT_NE(text.find(fmt::format("# TYPE {} ", name)), std::string::npos) << name;
  }
  // Both calls return the same object, so every caller shares one registry.
  EXPECT_EQ(&DefaultRegistry(), &DefaultRegistry());
}

}  // namespace
}  // namespace plo::metrics::prometheus
