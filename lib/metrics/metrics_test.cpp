/*
 * Tests the metrics facade against a real Prometheus registry and chain-monitoring store, then
 * checks what each back-end holds. The fixture gives every test its own cancellable context, wait
 * group, registry and spooler over a store. Tests show that a failed Configure or a record made
 * before Configure leaves both back-ends empty. Other tests follow each record into the enabled
 * back-ends with exact names, labels and lines, and check the stats middleware, build_info timing
 * and the /metrics server. A final test scrapes the default registry over HTTP and lints the text
 * with promtool, and is skipped when promtool is absent.
 */
#include "lib/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "lib/base/testing/error_matchers.h"
#include "lib/base/time.h"
#include "lib/httpserver/testing/client.h"

namespace plo::metrics {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

// Topic used by every AMQP record; the Prometheus tests expect it verbatim as the topic label.
constexpr std::string_view kAddress = "pubsub/kova/toshore/1234/plo/measurements.v1";

// Every line of the chain-monitoring store as "check line".
std::vector<std::string> ChainMonitoringLines(const chainmonitoring::Store& store) {
  // Order follows ForEachMetric, so expected vectors must list lines in the order the store visits
  // them.
  std::vector<std::string> lines;
  store
      .ForEachMetric([&](const std::string& check, chainmonitoring::Metric& m) {
        // A metric may marshal several lines; each gets its check name so tests compare whole
        // "check line" strings.
        for (const std::string& line : m.MarshalLines()) lines.push_back(check + " " + line);
        return Error{};
      })
      .IgnoreError();  // the visitor never fails
  return lines;
}

// A port that was free a moment ago.
int FreePort() {
  // Binds loopback with port left zero so the kernel picks an ephemeral port, reads it back with
  // getsockname, then closes the socket so the facade's server can bind it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The second PrometheusConfig field is the enabled flag: ConfigureErrors shows that {9100, false}
// counts as no metrics type enabled.
Config PrometheusConfig(int64_t port, bool chainMonitoring = false) {
  Config c;
  c.ChainMonitoring = chainMonitoring;
  c.Prometheus = metrics::PrometheusConfig{port, true};
  return c;
}

// Prometheus stays default, which the chain-monitoring-only test shows registers no family and
// starts no task.
Config ChainMonitoringOnly() {
  Config c;
  c.ChainMonitoring = true;
  return c;
}

// Name, version and build date reappear verbatim as build_info labels; the start time is checked
// through FormatLocalTime.
BuildInfoConfig TestBuildInfo() {
  return NewBuildInfoConfig(
      "plo_dorn", "5.0.0", "Thu Jun 26 13:27:18 UTC 2025",
      std::chrono::system_clock::time_point(std::chrono::seconds(1750944438)));
}

class MetricsTest : public ::testing::Test {
 protected:
  // Cancels the shared context after each test so nothing started with ctx keeps waiting on it.
  void TearDown() override { cancel(); }

  // ctx and cancel are references into cc, so cc must be declared before them; members initialise
  // in declaration order.
  std::pair<Context, std::function<void()>> cc = Context::WithCancel(Context::Background());
  Context& ctx = cc.first;
  std::function<void()>& cancel = cc.second;
  WaitGroup wg;
  prometheus::Registry registry;
  chainmonitoring::Store store;
  // Declared after store because it is built over it; reverse destruction then removes the spooler
  // first.
  chainmonitoring::Spooler spooler{store};
};

// Each invalid configuration must give its exact message and leave the facade inert: records,
// ServeMetrics and the wait group are all checked after the failure.
TEST_F(MetricsTest, ConfigureErrors) {
  struct Case {
    std::optional<Config> config;
    std::string_view error;
  };
  Config disabledProm;
  disabledProm.Prometheus = metrics::PrometheusConfig{9100, false};
  // A zero port fails even when chain monitoring is also on, so one valid back-end does not excuse
  // a bad Prometheus port.
  const Case cases[] = {
      {std::nullopt, "config cannot be nil"},
      {Config{}, "no metrics types enabled"},
      {disabledProm, "no metrics types enabled"},
      {PrometheusConfig(0), "port cannot be zero when prometheus is enabled"},
      {PrometheusConfig(0, true), "port cannot be zero when prometheus is enabled"},
  };
  for (const Case& c : cases) {
    // A fresh facade per case, but one shared registry and store, so the checks after the loop
    // prove no failed case registered or spooled anything.
    Metrics m(registry, spooler);
    EXPECT_EQ(m.Configure(ctx, wg, c.config, TestBuildInfo()).Message(), c.error);
    m.RecordTrainMode("TCMS", "A", 1);
    m.RecordAMQPMetrics(Prefix::ToKOVA, kAddress, "measurements", "sent_ok", "tx",
                        std::chrono::steady_clock::now());
    // Even unconfigured, ServeMetrics returns a callable stop, and the zero count shows no server
    // was counted.
    EXPECT_EQ(m.ServeMetrics(wg) != nullptr, true);
    EXPECT_EQ(wg.Count(), 0);
  }
  EXPECT_TRUE(registry.Gather().empty());
  EXPECT_TRUE(ChainMonitoringLines(store).empty());
}

// Records made before Configure are not buffered: Configure succeeds afterwards and both back-ends
// stay empty.
TEST_F(MetricsTest, RecordsBeforeConfigureLeaveNoTrace) {
  Metrics m(registry, spooler);
  m.RecordTrainMode("TCMS", "A", 1);
  m.RecordAMQPMetrics(Prefix::ToKOVA, kAddress, "measurements", "sent_ok", "tx",
                      std::chrono::steady_clock::now());
  m.RecordHttpMetrics("measurements_v1", "PUT", "TCMS", "200", std::chrono::steady_clock::now());
  ASSERT_OK(m.Configure(ctx, wg, PrometheusConfig(9100, true), std::nullopt));
  // Empty rather than HELP/TYPE headers, because WriteText skips every family that has no samples.
  EXPECT_EQ(registry.Expose(), "");
  EXPECT_TRUE(ChainMonitoringLines(store).empty());
}

TEST_F(MetricsTest, ChainMonitoringOnlyRecordsThereAndServesNothing) {
  Metrics m(registry, spooler);
  ASSERT_OK(m.Configure(ctx, wg, ChainMonitoringOnly(), TestBuildInfo()));
  EXPECT_EQ(wg.Count(), 0);  // no build-information task without Prometheus
  m.RecordAMQPMetrics(Prefix::ToKOVA, kAddress, "measurements", "sent_ok", "tx",
                      std::chrono::steady_clock::now());
  // Two identical sends fold into one chain-monitoring line whose count reaches 2.
  m.RecordAMQPMetrics(Prefix::ToKOVA, kAddress, "measurements", "sent_ok", "tx",
                      std::chrono::steady_clock::now());
  m.RecordAMQPMetrics(Prefix::ToKOVA, kAddress, "events", "sent_nok", "tx",
                      std::chrono::steady_clock::now());
  m.RecordHttpMetrics("measurements_v1", "PUT", "TCMS", "200", std::chrono::steady_clock::now());
  m.RecordHttpMetrics("", "PUT", "TCMS", "200", std::chrono::steady_clock::now());  // not counted
  // Check names come from the prefix plus "AMQP" or "FromRS_" plus the source; items join message
  // type and result, or endpoint, method and status, with underscores.
  EXPECT_EQ(ChainMonitoringLines(store),
            (std::vector<std::string>{
                "{{.Service}} multi,rate FromRS_TCMS,measurements_v1_PUT_200 1",
                "{{.Service}} multi,rate ToKOVA_AMQP,events_sent_nok 1",
                "{{.Service}} multi,rate ToKOVA_AMQP,measurements_sent_ok 2",
            }));
  // Nothing at all is registered when Prometheus is off, not just nothing sampled.
  EXPECT_TRUE(registry.Gather().empty());
  auto stop = m.ServeMetrics(wg);
  EXPECT_EQ(wg.Count(), 0);
  stop();
}

TEST_F(MetricsTest, AMQPRecordGoesToBothBackEnds) {
  Metrics m(registry, spooler);
  ASSERT_OK(m.Configure(ctx, wg, PrometheusConfig(9100, true), std::nullopt));
  m.RecordAMQPMetrics(Prefix::ToKOVA, kAddress, "measurements", "sent_ok", "tx",
                      std::chrono::steady_clock::now());
  const std::string text = registry.Expose();
  // Label order follows the family's label names: topic, message_type, result, direction.
  const std::string labels =
      "{topic=\"pubsub/kova/toshore/1234/plo/measurements.v1\",message_type=\"measurements\","
      "result=\"sent_ok\",direction=\"tx\"";
  // The leading newline anchors the match at a line start, so a longer name ending in the same
  // text cannot satisfy it.
  EXPECT_THAT(text, HasSubstr("\namqp_messages_total" + labels + "} 1\n"));
  EXPECT_THAT(text, HasSubstr("\namqp_duration_time_seconds_count" + labels + "} 1\n"));
  // With one observation the +Inf bucket equals the count, since WriteText writes Count under
  // le="+Inf".
  EXPECT_THAT(text,
              HasSubstr("\namqp_duration_time_seconds_bucket" + labels + ",le=\"+Inf\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("# HELP amqp_messages_total The total number of AMQP messages.\n"
                              "# TYPE amqp_messages_total counter\n"));
  EXPECT_THAT(text, HasSubstr("# HELP amqp_duration_time_seconds Duration of AMQP message "
                              "processing and sending.\n"
                              "# TYPE amqp_duration_time_seconds histogram\n"));
  EXPECT_EQ(ChainMonitoringLines(store),
            std::vector<std::string>{"{{.Service}} multi,rate ToKOVA_AMQP,measurements_sent_ok 1"});
}

TEST_F(MetricsTest, AllFamiliesAreRegisteredWithTheirNamesHelpAndLabels) {
  Metrics m(registry, spooler);
  ASSERT_OK(m.Configure(ctx, wg, PrometheusConfig(9100), TestBuildInfo()));
  struct Want {
    std::string help;
    prometheus::MetricKind kind;
    std::vector<std::string> labels;
  };
  using prometheus::MetricKind;
  const std::vector<std::string> amqp = {"topic", "message_type", "result", "direction"};
  const std::vector<std::string> http = {"path", "method", "request_source", "status"};
  const std::vector<std::string> send = {"path", "host", "method", "status"};
  const std::vector<std::string> udp = {"device", "address", "frame_name", "result"};
  std::map<std::string, Want> want = {
      {"amqp_messages_total", {"The total number of AMQP messages.", MetricKind::Counter, amqp}},
      {"amqp_duration_time_seconds",
       {"Duration of AMQP message processing and sending.", MetricKind::Histogram, amqp}},
      {"http_requests_total", {"The total number of HTTP requests.", MetricKind::Counter, http}},
      {"http_response_time_seconds", {"Duration of HTTP requests.", MetricKind::Histogram, http}},
      {"trainmode", {"Operational mode of the train.", MetricKind::Gauge, {"source", "trainmode"}}},
      {"http_send_count", {"The total number of HTTP request sends.", MetricKind::Counter, send}},
      {"http_send_time_seconds", {"Duration of HTTP request sends.", MetricKind::Histogram, send}},
      {"udp_send_count",
       {"The total number of udp frames sent from a specific source.", MetricKind::Counter, udp}},
      {"udp_receive_count",
       {"The total number of udp frames received from a specific source.", MetricKind::Counter,
        udp}},
      {"log_write_failures_total",
       {"Log lines that could not be written to the log file.", MetricKind::Counter, {}}},
  };
  // Each gathered family must be build_info or appear in want; with distinct names, the final
  // count equal to want.size() + 1 means none is missing.
  size_t seen = 0;
  for (const prometheus::Family& f : registry.Gather()) {
    if (f.Name == "build_info") {
      EXPECT_EQ(f.Kind, MetricKind::Gauge);
      EXPECT_EQ(f.LabelNames,
                (std::vector<std::string>{"application_name", "version", "compiler_version",
                                          "build_date", "start_time"}));
      ++seen;
      continue;
    }
    auto it = want.find(f.Name);
    ASSERT_NE(it, want.end()) << f.Name;
    EXPECT_EQ(f.Help, it->second.help) << f.Name;
    EXPECT_EQ(f.Kind, it->second.kind) << f.Name;
    EXPECT_EQ(f.LabelNames, it->second.labels) << f.Name;
    // Every histogram family uses the library's default bucket bounds.
    if (f.Kind == MetricKind::Histogram) {
      EXPECT_EQ(f.Bounds, prometheus::DefaultBuckets());
    }
    ++seen;
  }
  EXPECT_EQ(seen, want.size() + 1);
}

// Reporting a new mode sets the old one to 0 instead of removing it, so both series remain; chain
// monitoring writes gauge values as "0.0" and "1.0".
TEST_F(MetricsTest, TrainModeReports) {
  Metrics m(registry, spooler);
  ASSERT_OK(m.Configure(ctx, wg, PrometheusConfig(9100, true), std::nullopt));
  m.RecordTrainMode("TCMS", "A", 1);
  m.RecordTrainMode("TCMS", "A", 0);
  m.RecordTrainMode("TCMS", "B", 1);
  const std::string text = registry.Expose();
  EXPECT_THAT(text, HasSubstr("\ntrainmode{source=\"TCMS\",trainmode=\"A\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("\ntrainmode{source=\"TCMS\",trainmode=\"B\"} 1\n"));
  EXPECT_EQ(ChainMonitoringLines(store), (std::vector<std::string>{
                                             "{{.Service}} multi,gauge FromRS_TCMS,trainmode_A 0.0",
                                             "{{.Service}} multi,gauge FromRS_TCMS,trainmode_B 1.0",
                                         }));
}

// A mode containing spaces is refused as a chain-monitoring item and dropped there, while
// Prometheus keeps it as an escaped label value.
TEST_F(MetricsTest, InvalidChainMonitoringNameIsDroppedThereButPrometheusRecords) {
  Metrics m(registry, spooler);
  ASSERT_OK(m.Configure(ctx, wg, PrometheusConfig(9100, true), std::nullopt));
  m.RecordTrainMode("TCMS", "Mode with spaces", 1);
  EXPECT_TRUE(ChainMonitoringLines(store).empty());
  EXPECT_THAT(registry.Expose(),
              HasSubstr("\ntrainmode{source=\"TCMS\",trainmode=\"Mode with spaces\"} 1\n"));
}

TEST_F(MetricsTest, StatsMiddlewareRecordsEndpointMethodSourceAndStatus) {
  Metrics m(registry, spooler);
  ASSERT_OK(m.Configure(ctx, wg, PrometheusConfig(9100, true), std::nullopt));
  // Two known endpoints, a source override only for the event URL, default source TCMS; the
  // handler writes 400 for wakeup, throws for explode and otherwise writes no status, so 200 is
  // recorded.
  httpserver::Handler handler =
      m.RecordStatsMiddleware({{"/cc/v1/wakeup", "wakeup_v1"}, {"/cc/v1/plo/event", "events_v1"}},
                              {{"/cc/v1/plo/event", "OTHER"}},
                              "TCMS")([](httpserver::Request& r, httpserver::ResponseWriter& w) {
        if (r.Path == "/cc/v1/wakeup") w.WriteHeader(400);
        if (r.Path == "/cc/v1/explode") throw std::runtime_error("boom");
      });
  // Mimics the server: Path is the target without its query, and the finish hooks run on both
  // paths, after Fail(500) on the throwing one, so the status recorded is the one the client gets.
  auto call = [&](std::string method, std::string target) {
    httpserver::Request r;
    r.Method = std::move(method);
    r.Target = target;
    r.Path = target.substr(0, target.find('?'));
    httpserver::ResponseWriter w;
    // As the server does: the hooks run with the answer it sends, a 500 for a handler that threw.
    try {
      handler(r, w);
    } catch (...) {
      w.Fail(httpserver::kStatusInternalServerError);
      w.RunFinishHooks();
      throw;
    }
    w.RunFinishHooks();
  };
  call("GET", "/cc/v1/wakeup");
  call("PUT", "/cc/v1/plo/event");
  call("PUT", "/cc/v1/plo/event?x=1");  // the URL as received: not a known endpoint
  // A handler that throws is counted as the 500 the server then answers.
  EXPECT_THROW(call("GET", "/cc/v1/explode"), std::runtime_error);
  const std::string text = registry.Expose();
  // wakeup is absent from endpointSources, so it takes the default source TCMS.
  EXPECT_THAT(text, HasSubstr("\nhttp_requests_total{path=\"wakeup_v1\",method=\"GET\","
                              "request_source=\"TCMS\",status=\"400\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("\nhttp_requests_total{path=\"events_v1\",method=\"PUT\","
                              "request_source=\"OTHER\",status=\"200\"} 1\n"));
  // The query makes the received URL unknown for both lookups: it records as "unknown" with source
  // TCMS, not events_v1 with OTHER.
  EXPECT_THAT(text, HasSubstr("\nhttp_requests_total{path=\"unknown\",method=\"PUT\","
                              "request_source=\"TCMS\",status=\"200\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("\nhttp_requests_total{path=\"unknown\",method=\"GET\","
                              "request_source=\"TCMS\",status=\"500\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("\nhttp_response_time_seconds_count{path=\"wakeup_v1\","
                              "method=\"GET\",request_source=\"TCMS\",status=\"400\"} 1\n"));
  EXPECT_EQ(ChainMonitoringLines(store),
            (std::vector<std::string>{
                "{{.Service}} multi,rate FromRS_OTHER,events_v1_PUT_200 1",
                "{{.Service}} multi,rate FromRS_TCMS,unknown_GET_500 1",
                "{{.Service}} multi,rate FromRS_TCMS,unknown_PUT_200 1",
                "{{.Service}} multi,rate FromRS_TCMS,wakeup_v1_GET_400 1",
            }));
}

// A 1 ms period lets the task set build_info almost at once; WaitFor returns true only if the task
// finished within ten seconds.
TEST_F(MetricsTest, BuildInfoIsSetAfterThePeriod) {
  Metrics m(registry, spooler, milliseconds(1));
  ASSERT_OK(m.Configure(ctx, wg, PrometheusConfig(9100), TestBuildInfo()));
  ASSERT_TRUE(wg.WaitFor(std::chrono::seconds(10)));
  // Doubled braces are fmt's escape for literal { and }; compiler_version and start_time come from
  // the same functions the facade uses.
  const std::string want = fmt::format(
      "\nbuild_info{{application_name=\"plo_dorn\",version=\"5.0.0\",compiler_version=\"{}\","
      "build_date=\"Thu Jun 26 13:27:18 UTC 2025\",start_time=\"{}\"}} 1\n",
      ToolchainVersion(), FormatLocalTime(TestBuildInfo().StartTime));
  EXPECT_THAT(registry.Expose(), HasSubstr(want));
}

// The one-minute production period cannot pass during the test: the task is counted but has not
// set build_info, and after cancel it ends without setting it.
TEST_F(MetricsTest, BuildInfoIsAbsentBeforeThePeriodAndNeverSetAfterCancellation) {
  Metrics m(registry, spooler);  // the production period: a minute
  ASSERT_OK(m.Configure(ctx, wg, PrometheusConfig(9100), TestBuildInfo()));
  EXPECT_EQ(wg.Count(), 1);
  EXPECT_THAT(registry.Expose(), Not(HasSubstr("build_info")));
  cancel();
  wg.Wait();
  EXPECT_THAT(registry.Expose(), Not(HasSubstr("build_info")));
}

// With build information disabled, neither the family nor the task exists, even with Prometheus on
// and a 1 ms period.
TEST_F(MetricsTest, DisabledBuildInfoRegistersNoFamilyAndStartsNoTask) {
  Metrics m(registry, spooler, milliseconds(1));
  BuildInfoConfig off = TestBuildInfo();
  off.Enabled = false;
  ASSERT_OK(m.Configure(ctx, wg, PrometheusConfig(9100), off));
  EXPECT_EQ(wg.Count(), 0);
  for (const auto& f : registry.Gather()) EXPECT_NE(f.Name, "build_info");
}

TEST_F(MetricsTest, ServesTheExpositionOnItsOwnPort) {
  Metrics m(registry, spooler);
  const int port = FreePort();
  ASSERT_OK(m.Configure(ctx, wg, PrometheusConfig(port), std::nullopt));
  m.RecordTrainMode("TCMS", "A", 1);
  auto stop = m.ServeMetrics(wg);
  // The serving goroutine-like task is counted in wg, unlike the no-op stop of an unconfigured
  // facade.
  EXPECT_EQ(wg.Count(), 1);
  // Both GET and POST get the exposition with the text-format content type; the body equals a
  // fresh Expose because nothing is recorded between.
  for (std::string_view method : {"GET", "POST"}) {
    auto resp = httpserver::testing::Do(static_cast<uint16_t>(port), method, "/metrics");
    ASSERT_OK(resp);
    EXPECT_EQ(resp->Status, 200);
    EXPECT_EQ(resp->Header.Get("Content-Type"), "text/plain; version=0.0.4");
    EXPECT_EQ(resp->Body, registry.Expose());
  }
  auto other = httpserver::testing::Do(static_cast<uint16_t>(port), "GET", "/other");
  ASSERT_OK(other);
  EXPECT_EQ(other->Status, 404);
  // Stopping the server must let the wait group reach zero, or Wait blocks the test.
  stop();
  wg.Wait();
}

// Runs promtool on the text; returns its exit status and output.
std::pair<int, std::string> Promtool(const std::string& text) {
  // The process id in the file name keeps concurrent test processes from sharing a file.
  const std::string path =
      ::testing::TempDir() + "plo_metrics_scrape_" + std::to_string(::getpid()) + ".txt";
  std::ofstream(path) << text;
  // Feeds the file on stdin and merges stderr into stdout, so every remark is read as output.
  const std::string cmd = "/usr/bin/promtool check metrics < " + path + " 2>&1";
  std::string output;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  const int status = ::pclose(p);
  std::remove(path.c_str());
  // -1 marks a process that did not exit normally, like a failed popen.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// The facade as the service builds it, over the default registry with the process collector,
// scraped over HTTP and checked by promtool.
TEST(ScrapeTest, ScrapedExpositionPassesPromtool) {
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  WaitGroup wg;
  chainmonitoring::Store store;
  chainmonitoring::Spooler spooler(store);
  // The default registry adds the process collector, whose families the text must also contain.
  Metrics m(prometheus::DefaultRegistry(), spooler);
  m.RecordTrainMode("TCMS", "early", 1);  // before Configure: nothing
  const int port = FreePort();
  ASSERT_OK(m.Configure(ctx, wg, PrometheusConfig(port, true), TestBuildInfo()));
  m.RecordAMQPMetrics(Prefix::ToKOVA, kAddress, "measurements", "sent_ok", "tx",
                      std::chrono::steady_clock::now() - milliseconds(30));
  m.RecordAMQPMetrics(Prefix::ToKOVA, kAddress, "events", "sent_nok", "tx",
                      std::chrono::steady_clock::now());
  m.RecordTrainMode("TCMS", "Gereed", 1);
  // Quotes, a backslash and a newline in a label value exercise EscapeLabelValue in the scraped
  // text that promtool parses.
  m.RecordTrainMode("TCMS", "with \"quotes\" and \\ and\nnewline", 0);
  httpserver::Handler handler =
      m.RecordStatsMiddleware({{"/cc/v1/wakeup", "wakeup_v1"}}, {}, "TCMS")(
          [](httpserver::Request&, httpserver::ResponseWriter& w) { w.WriteHeader(400); });
  httpserver::Request r;
  r.Method = "GET";
  r.Target = r.Path = "/cc/v1/wakeup";
  httpserver::ResponseWriter w;
  handler(r, w);
  w.RunFinishHooks();

  // The scrape happens before stop, then the server and build-information task are ended and
  // awaited before the response is examined.
  auto stop = m.ServeMetrics(wg);
  auto resp = httpserver::testing::Do(static_cast<uint16_t>(port), "GET", "/metrics");
  stop();
  cancel();
  wg.Wait();
  ASSERT_OK(resp);
  ASSERT_EQ(resp->Status, 200);
  const std::string& text = resp->Body;
  EXPECT_THAT(text, HasSubstr("# TYPE process_cpu_seconds_total counter\n"));
  EXPECT_THAT(text, HasSubstr("\nhttp_requests_total{path=\"wakeup_v1\""));
  // The mode recorded before Configure must not appear in the scrape.
  EXPECT_THAT(text, Not(HasSubstr("early")));

  auto [status, output] = Promtool(text);
  // Lint remarks are allowed only on the counters whose names are fixed without "_total".
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const bool allowed = line.starts_with("http_send_count ") ||
                         line.starts_with("udp_send_count ") ||
                         line.starts_with("udp_receive_count ");
    EXPECT_TRUE(allowed) << "promtool: " << line;
  }
  EXPECT_TRUE(status == 0 || status == 3) << "promtool status " << status << ": " << output;
}

}  // namespace
}  // namespace plo::metrics
