/*
 * Tests how HTTP client traces turn requests into chain-monitoring histograms. PathPatternMatcher
 * checks patterns when they are added, stores "{id}" placeholders as ":id" and matches a path
 * against the sorted patterns, newest in sort order first. WithPathClientTrace and
 * WithPatternMatchingClientTrace build a trace for a title and register its patterns. A trace
 * receives its phase times in order (DNSStart, DNSDone, ConnectStart, GotConn) and then End. End
 * either records whole milliseconds in a histogram named from the title, the pattern and the
 * status class, or returns an error and leaves the store unchanged.
 */
#include "lib/chainmonitoring/client_trace.h"

#include <gtest/gtest.h>

#include "lib/base/testing/error_matchers.h"
#include "lib/chainmonitoring/spooler.h"

namespace plo::chainmonitoring {
namespace {

using namespace std::chrono_literals;
using Clock = HttpClientTrace::Clock;

// Each case gets a fresh matcher, so earlier cases cannot affect it. An accepted pattern gives an
// Error whose Message() is empty. Rejected patterns include a missing leading slash, an empty
// segment, a space, a query, an unclosed or empty placeholder, a bare ':' and a percent escape.
TEST(PathPatternMatcher, AddPattern) {
  struct Case {
    const char* pattern;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"/api/v1/state", ""},
      {"/", ""},
      {"/api/v1/", ""},
      {"/trains/{id}/state", ""},
      {"/trains/:id", ""},
      // The URL's unreserved characters are accepted in a name.
      {"/api/state-now", ""},
      {"/api/v1.2/near_stop~x", ""},
      {"", "cannot add empty path pattern"},
      {"api", "cannot add invalid path pattern 'api'"},
      {"/api//state", "cannot add invalid path pattern '/api//state'"},
      {"/api/state now", "cannot add invalid path pattern '/api/state now'"},
      {"/api/state?x=1", "cannot add invalid path pattern '/api/state?x=1'"},
      {"/api/{id", "cannot add invalid path pattern '/api/{id'"},
      {"/api/{}", "cannot add invalid path pattern '/api/{}'"},
      {"/api/:", "cannot add invalid path pattern '/api/:'"},
      {"/api/%20", "cannot add invalid path pattern '/api/%20'"},
  };
  for (const Case& c : cases) {
    PathPatternMatcher matcher = NewPathPatternMatcher();
    EXPECT_EQ(matcher.AddPattern(c.pattern).Message(), c.error) << c.pattern;
  }
}

// The patterns are added out of order on purpose. The expected results show that "{id}" comes back
// as ":id". In ASCII ':' sorts before 'a', so the literal "/trains/all/state" sorts last and is
// tried before the placeholder pattern.
TEST(PathPatternMatcher, GetMatchTriesTheSortedPatternsFromTheLast) {
  PathPatternMatcher matcher = NewPathPatternMatcher();
  ASSERT_OK(matcher.AddPattern("/trains/{id}/state"));
  ASSERT_OK(matcher.AddPattern("/trains/all/state"));
  ASSERT_OK(matcher.AddPattern("/"));
  struct Case {
    const char* path;
    const char* match;  // empty: no match
  };
  const Case cases[] = {
      {"/trains/42/state", "/trains/:id/state"},
      // "/trains/all/state" sorts after "/trains/:id/state" and is tried first.
      {"/trains/all/state", "/trains/all/state"},
      {"/", "/"},
      {"/trains/42", ""},
      {"/trains/42/state/x", ""},
      {"/trains/42/state/", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto match = matcher.GetMatch(c.path);
    // An empty expected match means GetMatch must fail and name the path in its error. The failing
    // cases show that a match needs exactly the same number of segments, so a trailing slash or an
    // extra segment does not match.
    if (*c.match == '\0') {
      ASSERT_FALSE(match.has_value()) << c.path;
      EXPECT_EQ(match.error().Message(),
                std::string("path \"") + c.path + "\" cannot be matched to a pattern");
    } else {
      ASSERT_TRUE(match.has_value()) << c.path;
      EXPECT_EQ(*match, c.match);
    }
  }
}

// The loop shows that an empty title is rejected, even though IsValidName accepts the empty name.
// After that, a bad path pattern is reported with the same message that AddPattern gives.
TEST(ClientTrace, TitleMustBeAValidNonEmptyName) {
  Store store;
  Spooler spooler(store);
  for (const char* title : {"To VQ", "", "To/VQ"}) {
    auto trace = WithPathClientTrace(spooler, title, "/api");
    ASSERT_FALSE(trace.has_value()) << title;
    EXPECT_EQ(trace.error().Message(), std::string("invalid title name '") + title +
                                           "', contains spaces or special characters");
  }
  auto invalidPath = WithPathClientTrace(spooler, "ToKOVA_VQ", "/api/state now");
  ASSERT_FALSE(invalidPath.has_value());
  EXPECT_EQ(invalidPath.error().Message(), "cannot add invalid path pattern '/api/state now'");
}

// The duration runs from the earliest phase that was reported to End at +20ms. With a lookup it
// starts at base, giving 20ms. With only a connect it starts at +3ms, giving 17ms. With neither it
// starts at GotConn (+5ms), giving 15ms.
TEST(ClientTrace, DurationStartsAtTheEarliestPointThatHappened) {
  Store store;
  Spooler spooler(store);
  const Clock::time_point base{};
  struct Case {
    const char* name;
    bool dns;
    bool connect;
    Clock::duration want;
  };
  // Lookup at base, lookup done +2ms, connect +3ms, connection +5ms, response +20ms.
  const Case cases[] = {
      {"host name: from the lookup", true, true, 20ms},
      {"address literal: from dialling", false, true, 17ms},
      {"reused connection: from obtaining it", false, false, 15ms},
  };
  for (const Case& c : cases) {
    // No pattern is given, yet End with "/" is still expected to succeed.
    auto trace = WithPatternMatchingClientTrace(spooler, "ToKOVA_VQ", std::nullopt);
    ASSERT_TRUE(trace.has_value());
    HttpClientTrace& t = **trace;
    if (c.dns) {
      t.DNSStart(base);
      t.DNSDone(base + 2ms);
    }
    if (c.connect) t.ConnectStart(base + 3ms);
    t.GotConn(base + 5ms);
    ASSERT_OK(t.End(204, "/", base + 20ms));
    EXPECT_EQ(t.GetDuration(), c.want) << c.name;
  }
}

// The values of the histogram with the title, or nothing when it does not exist.
std::optional<std::vector<double>> HistogramValues(const Store& store, const std::string& title) {
  // Scans every metric in the store and keeps the values of a histogram whose title matches. It
  // stays nullopt when there is none.
  std::optional<std::vector<double>> values;
  const Error err = store.ForEachMetric([&](const std::string&, Metric& metric) {
    if (metric.GetMetricType() == MetricType::Histogram && metric.GetTitle() == title) {
      values = static_cast<HistogramMetric&>(metric).GetValues();
    }
    return Error{};
  });
  EXPECT_OK(err);
  return values;
}

// The title is the trace title followed by the pattern's segments. Slashes and '-' become '_',
// placeholder braces are dropped, and the status class is added at the end. The recorded value is
// the duration floored to whole milliseconds, so 12900us becomes 12.
TEST(ClientTrace, EndRecordsWholeMillisecondsUnderPathAndStatusClass) {
  Store store;
  Spooler spooler(store);
  struct Case {
    const char* pattern;
    const char* path;
    int status;
    Clock::duration took;
    const char* title;  // empty: End fails with error
    const char* error;
  };
  const Case cases[] = {
      {"/api/v1/state", "/api/v1/state", 204, 12900us, "ToKOVA_VQ_api_v1_state_2xx", ""},
      {"/api/v1/state", "/api/v1/state", 503, 3ms, "ToKOVA_VQ_api_v1_state_5xx", ""},
      {"/api/v1/state", "/api/v1/state", 404, 1ms, "ToKOVA_VQ_api_v1_state_4xx", ""},
      {"/", "/", 200, 7ms, "ToKOVA_VQ_2xx", ""},
      {"/api/v1/states/near-stop", "/api/v1/states/near-stop", 204, 4ms,
       "ToKOVA_VQ_api_v1_states_near_stop_2xx", ""},
      {"/trains/{id}/state", "/trains/42/state", 200, 2ms, "ToKOVA_VQ_trains_id_state_2xx", ""},
      {"/api/v1/state", "/api/v1/state", 302, 1ms, "", "not interested in response code 302"},
      {"/api/v1/state", "/api/v2/state", 204, 1ms, "",
       "path \"/api/v2/state\" cannot be matched to a pattern"},
  };
  for (const Case& c : cases) {
    auto trace = WithPathClientTrace(spooler, "ToKOVA_VQ", c.pattern);
    ASSERT_TRUE(trace.has_value()) << c.pattern;
    const Clock::time_point start = Clock::now();
    (*trace)->GotConn(start);
    const Error err = (*trace)->End(c.status, c.path, start + c.took);
    EXPECT_EQ(err.Message(), c.error) << c.path << " " << c.status;
    // Only the successful cases have a histogram to check. back() is the value appended last.
    if (*c.title != '\0') {
      auto values = HistogramValues(store, c.title);
      ASSERT_TRUE(values.has_value()) << c.title;
      EXPECT_EQ(values->back(),
                static_cast<double>(std::chrono::floor<std::chrono::milliseconds>(c.took).count()))
          << c.title;
    }
  }
  // Failures leave nothing behind.
  int histograms = 0;
  EXPECT_OK(store.ForEachMetric([&](const std::string&, Metric&) {
    ++histograms;
    return Error{};
  }));
  // The six successful cases each use a different title. Both failures (the 302 response and the
  // unmatched path) must not have created a metric.
  EXPECT_EQ(histograms, 6);

  // The histogram renders in milliseconds.
  auto trace = WithPathClientTrace(spooler, "ToKOVA_VQ", "/api/v1/state");
  ASSERT_TRUE(trace.has_value());
  std::vector<std::string> lines;
  EXPECT_OK(store.ForEachMetric([&](const std::string&, Metric& metric) {
    if (metric.GetTitle() == "ToKOVA_VQ_api_v1_state_2xx") lines = metric.MarshalLines();
    return Error{};
  }));
  // A histogram renders Avg, Median, P95, Max and Count in that order, so index 2 is the P95 line.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "multi,gauge:ms ToKOVA_VQ_api_v1_state_2xx,P95 12.0");
}

// Leading and trailing underscores are removed and inner runs collapse to one, so a string made
// only of underscores becomes empty.
TEST(RemoveExtraSeparators, Cases) {
  EXPECT_EQ(RemoveExtraSeparators(""), "");
  EXPECT_EQ(RemoveExtraSeparators("_"), "");
  EXPECT_EQ(RemoveExtraSeparators("__api___v1_"), "api_v1");
  EXPECT_EQ(RemoveExtraSeparators("api"), "api");
}

}  // namespace
}  // namespace plo::chainmonitoring
