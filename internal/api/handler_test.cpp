/*
 * Drives the TCMS API end to end. Each test starts a real HTTP server on a free local port, and
 * every request to it goes through Handler::ServeHTTP. The test then checks the answer, the
 * captured warnings, the measurement store and the Prometheus text of http_requests_total. The
 * measurement service writes into an in-memory store over a fake AMQP connection, which the
 * forwarding fakes share, so the store shows what a measurements request kept. Good requests carry
 * consecutive sequence numbers wherever a test expects no warning, because the sequence check
 * spans both measurement versions.
 */
#include "internal/api/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/testing/services.h"
#include "lib/amqp/testing/fake_connection.h"
#include "lib/base/context.h"
#include "lib/base/testing/error_matchers.h"
#include "lib/base/testing/read_file.h"
#include "lib/base/waitgroup.h"
#include "lib/httpserver/server.h"
#include "lib/httpserver/testing/client.h"
#include "lib/logging/testing/capture.h"
#include "lib/metrics/metrics.h"
#include "lib/metrics/prometheus/registry.h"
#include "lib/metrics/testing/test_metrics.h"

namespace plo::api {
namespace {

namespace client = ::plo::httpserver::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Metrics label these paths by endpoint name (measurements_v1, measurements_v2, balise_v1,
// wakeup_v1), not by path.
constexpr std::string_view kV1 = "/cc/v1/plo/measurements";
constexpr std::string_view kV2 = "/cc/v2/plo/measurements";
constexpr std::string_view kBalise = "/cc/v1/etcs/balise";
constexpr std::string_view kWakeup = "/cc/v1/wakeup";
// Small enough that a test can exceed it cheaply.
constexpr size_t kTestBodyLimit = 64 * 1024;

// The count of requests recorded under the labels (0 when none was).
double RequestCount(const metrics::testing::TestMetrics& metrics, std::string_view endpoint,
                    std::string_view method, std::string_view status) {
  // Each sample in the exposition text is a line of its own, so the prefix starts with a newline
  // and matches only a whole line with exactly these labels.
  const std::string text = metrics.Registry.Expose();
  const std::string prefix = fmt::format(
      "\nhttp_requests_total{{path=\"{}\",method=\"{}\",request_source=\"TCMS\",status=\"{}\"}} ",
      endpoint, method, status);
  const size_t at = text.find(prefix);
  if (at == std::string::npos) return 0;
  // The value runs from just after the prefix's trailing space to the end of its line, so a line
  // ending in "} 3" gives 3.0.
  const size_t start = at + prefix.size();
  return std::stod(text.substr(start, text.find('\n', start) - start));
}

// Every http_requests_total line, for checking that a request was not counted at all.
std::string RequestCountLines(const metrics::testing::TestMetrics& metrics) {
  const std::string text = metrics.Registry.Expose();
  std::string lines;
  // Each search starts one past the last match, and each copied line keeps its leading newline.
  // The result therefore compares equal only when no counted line was added or changed.
  for (size_t at = text.find("\nhttp_requests_total{"); at != std::string::npos;
       at = text.find("\nhttp_requests_total{", at + 1)) {
    lines += text.substr(at, text.find('\n', at + 1) - at);
  }
  return lines;
}

// A measurements body: header, topology and measurements may be left out or replaced.
struct Body {
  // Sequence number 1 unless Sequence replaces it.
  std::optional<std::string> header =
      R"({"DateAndTime":"2024-03-05T08:09:10Z","SequenceNumber":1})";
  std::string measurements = R"([{"Name":"SPEED","AnalogValue":12.5,"Status":true}])";
  // 32769 has a bit set above the low 15, so the handler stores 32769 & 0x7FFF = 1, which the
  // tests read back as TrainSetNumber_TrainSet_1.
  std::optional<std::string> topology = R"({"TrainSetNumberTrainSet1":32769})";
  // Always appended after the measurements behind a comma, so it must stay non-empty or the JSON
  // ends in a dangling comma.
  std::string rest = R"("OperationalMode":"Gereed","Destination":"Utrecht")";

  // Returns the body itself so a case can chain it, as in Body().Sequence(10).Json().
  Body& Sequence(uint32_t n) {
    header = fmt::format(R"({{"DateAndTime":"2024-03-05T08:09:10Z","SequenceNumber":{}}})", n);
    return *this;
  }
  // Header and topology each bring their own trailing comma, so dropping either still yields valid
  // JSON.
  std::string Json() const {
    std::string json = "{";
    if (header) json += fmt::format(R"("header":{},)", *header);
    if (topology) json += fmt::format(R"("topology":{},)", *topology);
    return json + fmt::format(R"("measurements":{},{}}})", measurements, rest);
  }
};

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The real measurement service and the forwarding fakes share metrics.Facade, so RequestCount
    // sees the counts of every endpoint.
    auto made = New("plo_dorn", forwarding.For(*service), metrics.Facade);
    ASSERT_OK(made);
    handler = std::move(*made);
    httpserver::ServerOptions options;
    // The small limit lets the 413 test exceed it with a 64 KiB string.
    options.MaxBodyBytes = kTestBodyLimit;
    // Port 0 lets the server pick a free port, which the tests read back with Port().
    server = httpserver::Server::Start(
        wg, "127.0.0.1", 0, [this](Request& r, ResponseWriter& w) { handler->ServeHTTP(r, w); },
        options);
    ASSERT_NE(server->Port(), 0);
  }
  // Stops the server while the handler and the services it calls are still alive.
  void TearDown() override { server->Stop(); }

  client::Response Do(std::string_view method, std::string_view target, std::string_view body) {
    // A failed request fails the test but returns an empty response, so the later checks report
    // mismatches instead of reading an error.
    auto response = client::Do(server->Port(), method, target, body);
    EXPECT_OK(response);
    return response.value_or(client::Response{});
  }

  std::vector<std::pair<std::string, std::string>> Warnings() const {
    return api::testing::Warnings(capture);
  }

  std::string StoredValue(std::string_view key) const {
    auto m = store.GetMeasurement(key);
    // "<absent>" marks a key the store does not hold, so it cannot be confused with a stored
    // value.
    return m ? m->Value : "<absent>";
  }

  // Captures from debug level up, so both the per-request debug lines and the warnings are
  // recorded.
  log::Capture capture{log::Level::Debug};
  metrics::testing::TestMetrics metrics;
  amqp::testing::FakeConnection connection;
  measurements::Store store;
  // SPEED is stored under Speed; other names are stored as sent, as the DOOR and TEXT checks show.
  std::unique_ptr<measurements::Service> service = measurements::NewService(
      connection, metrics.Facade, {}, {{"SPEED", "Speed"}}, store, "2417", 30s);
  testing::ForwardingServices forwarding{connection, metrics.Facade};
  std::unique_ptr<Handler> handler;
  WaitGroup wg;
  std::unique_ptr<httpserver::Server> server;
};

TEST_F(HandlerTest, MeasurementsPutAndPostOfBothVersionsAreStored) {
  struct Case {
    std::string_view path;
    std::string_view method;
  };
  const std::vector<Case> cases = {{kV1, "PUT"}, {kV1, "POST"}, {kV2, "PUT"}, {kV2, "POST"}};
  uint32_t sequence = 1;
  for (const Case& c : cases) {
    Body body;
    body.Sequence(sequence++);
    // Sequence is incremented before the speed is formatted, so case n sends sequence number n and
    // speed (n+1)*100, e.g. 200 for the first. A different value per case shows that each request,
    // not an earlier one, was stored.
    body.measurements = fmt::format(
        R"([{{"Name":"SPEED","AnalogValue":{},"Status":true}},{{"Name":"DOOR","DigitalValue":false}}])",
        sequence * 100);
    auto response = Do(c.method, c.path, body.Json());
    EXPECT_EQ(response.Status, 200) << c.path << " " << c.method;
    EXPECT_EQ(response.Body, "{\"message\":\"success\"}\n");
    EXPECT_EQ(StoredValue("Speed"), fmt::format("{}", sequence * 100));
    // DOOR has no Status field in the body, so it is stored with status false.
    EXPECT_EQ(store.GetMeasurement("DOOR").value(), (measurements::Measurement{"false", false}));
    EXPECT_EQ(StoredValue("TrainSetNumber_TrainSet_1"), "1");
    EXPECT_EQ(StoredValue("Operational_mode"), "Gereed");
  }
  EXPECT_TRUE(Warnings().empty());  // consecutive sequence numbers, shared by both versions
}

TEST_F(HandlerTest, V2CarriesEveryKindOfValueAndSkipsThoseWithout) {
  Body body;
  // NOTHING has no value, so the plain reader gives up on the array, and the decoded message
  // stores the others and warns once. The unsigned value is sent as a string so that all 20 digits
  // survive.
  body.measurements = R"([
    {"Name":"TEXT","StringValue":"Amsterdam","Status":true},
    {"Name":"ENERGY","UnsignedValue":"18446744073709551615","Status":true},
    {"Name":"FORCE","SignedValue":-5,"Status":true},
    {"Name":"NOTHING","Status":true},
    {"Name":"BIG","AnalogValue":1500000,"Status":true}])";
  EXPECT_EQ(Do("PUT", kV2, body.Json()).Status, 200);
  EXPECT_EQ(StoredValue("TEXT"), "Amsterdam");
  EXPECT_EQ(StoredValue("ENERGY"), "18446744073709551615");
  EXPECT_EQ(StoredValue("FORCE"), "-5");
  // 1500000 is kept as a float and printed as 1.5e+06.
  EXPECT_EQ(StoredValue("BIG"), "1.5e+06");
  EXPECT_EQ(StoredValue("NOTHING"), "<absent>");
  EXPECT_EQ(Warnings(), (std::vector<std::pair<std::string, std::string>>{
                            {"v2 measurement 'NOTHING' had no value, not storing it", ""}}));
}

TEST_F(HandlerTest, MalformedBodiesAnswer400StoreNothingAndLeaveTheSequenceNumber) {
  constexpr std::string_view kDecode = "failed to decode measurements json";
  struct Case {
    std::string name;
    std::string_view path;
    std::string body;
    std::string warning;
    std::string error;  // the "error" field, when the test pins it
  };
  // Several bad bodies carry sequence number 99, far from the running count, so a bad request that
  // reached the sequence check would make the next good one warn.
  Body good;
  const std::string bad = R"([{"Name":"BAD","AnalogValue":1,"Status":true}])";
  Body noTopology;
  noTopology.Sequence(99).measurements = bad;
  noTopology.topology.reset();
  Body noHeader;
  noHeader.measurements = bad;
  noHeader.header.reset();
  Body neither = noHeader;
  neither.topology.reset();
  Body v1String;
  v1String.Sequence(99).measurements = R"([{"Name":"BAD","StringValue":"x"}])";
  // 4294967296 is one past the largest uint32, 1e39 is beyond the float range, and v1 has no
  // StringValue field, so each fails decoding like broken JSON. Only the last four cases decode
  // and then fail validation; when both checks fail, their errors are joined by a newline.
  const std::vector<Case> cases = {
      {"not JSON", kV2, "this is not json", std::string(kDecode), ""},
      {"empty body", kV2, "", std::string(kDecode), ""},
      {"truncated", kV2, good.Json().substr(0, 40), std::string(kDecode), ""},
      {"wrong type", kV2,
       Body{.measurements = R"([{"Name":"BAD","AnalogValue":"fast"}])"}.Sequence(99).Json(),
       std::string(kDecode), ""},
      {"unknown field", kV2, Body{.rest = R"("Speedo":1)"}.Sequence(99).Json(),
       std::string(kDecode), ""},
      {"huge number", kV2,
       Body{.header = R"({"DateAndTime":"2024-03-05T08:09:10Z","SequenceNumber":4294967296})"}
           .Json(),
       std::string(kDecode), ""},
      {"huge float", kV2, Body{.measurements = R"([{"Name":"BAD","AnalogValue":1e39}])"}.Json(),
       std::string(kDecode), ""},
      {"invalid UTF-8", kV2,
       Body{.measurements = "[{\"Name\":\"B\xff\xfe\",\"AnalogValue\":1}]"}.Sequence(99).Json(),
       std::string(kDecode), ""},
      {"v1 has no string values", kV1, v1String.Json(), std::string(kDecode), ""},
      {"missing topology v2", kV2, noTopology.Json(), "failed to validate measurements v2 request",
       "missing topology field"},
      {"missing topology v1", kV1, noTopology.Json(), "failed to validate measurements v1 request",
       "missing topology field"},
      {"missing header", kV2, noHeader.Json(), "failed to validate measurements v2 request",
       "missing header field"},
      {"missing both", kV2, neither.Json(), "failed to validate measurements v2 request",
       "missing header field\nmissing topology field"},
  };
  // Starts the count at 10, so the good request after each case continues with 11, 12 and so on.
  ASSERT_EQ(Do("PUT", kV2, Body().Sequence(10).Json()).Status, 200);
  uint32_t sequence = 11;
  for (const Case& c : cases) {
    capture.Clear();
    auto response = Do("PUT", c.path, c.body);
    EXPECT_EQ(response.Status, 400) << c.name;
    EXPECT_EQ(response.Body, "") << c.name;
    const auto warnings = Warnings();
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_EQ(warnings[0].first, c.warning) << c.name;
    EXPECT_FALSE(warnings[0].second.empty()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(warnings[0].second, c.error) << c.name;
    }
    EXPECT_EQ(StoredValue("BAD"), "<absent>") << c.name;
    EXPECT_EQ(StoredValue("TrainSetNumber_TrainSet_1"), "1") << c.name;

    // The sequence check never saw the bad request: the next number follows the last good one.
    capture.Clear();
    EXPECT_EQ(Do("PUT", kV2, Body().Sequence(sequence++).Json()).Status, 200) << c.name;
    EXPECT_TRUE(Warnings().empty()) << c.name;
  }
}

TEST_F(HandlerTest, UnreadableBodiesFailTheReadStepAndAreCounted) {
  struct Case {
    std::string_view path;
    std::string_view method;
    std::string_view endpoint;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {kV2, "PUT", "measurements_v2", "failed to read measurements request"},
      {kV1, "POST", "measurements_v1", "failed to read measurements request"},
      {kBalise, "POST", "balise_v1", "Failed to read balise request"},
      {"/cc/v1/plo/counters", "PUT", "counters_v1", "Failed to read counters request"},
      {"/cc/v1/plo/activefailures", "PUT", "openevents_v1", "Failed to read open events request"},
      {"/cc/v1/plo/event", "PUT", "events_v1", "Failed to read diagnostic event request"},
      {"/cc/v1/configuration", "PUT", "configurations_v1", "Failed to read configuration request"},
      {"/cc/v1/etcs/jru", "PUT", "jru_v1", "Failed to read jru request"},
  };
  for (const Case& c : cases) {
    capture.Clear();
    // Read before and after, so only the request sent here is credited to this endpoint's 400
    // count.
    const double before = RequestCount(metrics, c.endpoint, c.method, "400");
    auto conn = client::Connection::Dial(server->Port());
    ASSERT_TRUE(conn);
    // The chunk size zz is not hexadecimal. The route still matches, but reading the body fails
    // inside the endpoint, which answers 400 under its own endpoint name.
    ASSERT_FALSE(conn->Send(fmt::format(
        "{} {} HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{{}}\r\n0\r\n\r\n",
        c.method, c.path)));
    auto response = conn->Read();
    ASSERT_OK(response) << c.path;
    EXPECT_EQ(response->Status, 400) << c.path;
    EXPECT_EQ(response->Body, "") << c.path;
    const auto warnings = Warnings();
    ASSERT_EQ(warnings.size(), 1u) << c.path;
    EXPECT_EQ(warnings[0].first, c.warning) << c.path;
    EXPECT_FALSE(warnings[0].second.empty()) << c.path;
    EXPECT_EQ(RequestCount(metrics, c.endpoint, c.method, "400"), before + 1) << c.path;
  }
}

TEST_F(HandlerTest, BodyOverTheLimitAnswers413AndStoresNothing) {
  ASSERT_EQ(Do("PUT", kV2, Body().Sequence(1).Json()).Status, 200);
  Body big;
  // The StringValue alone is kTestBodyLimit bytes, so the whole body exceeds the limit.
  big.Sequence(99).measurements =
      fmt::format(R"([{{"Name":"BAD","StringValue":"{}"}}])", std::string(kTestBodyLimit, 'x'));
  // The server answers before any handler runs (its own plain-text body).
  EXPECT_EQ(Do("PUT", kV2, big.Json()).Status, 413);
  EXPECT_EQ(StoredValue("BAD"), "<absent>");
  capture.Clear();
  // Sequence 2 following 1 without a warning shows that the rejected body never reached the
  // sequence check.
  EXPECT_EQ(Do("PUT", kV2, Body().Sequence(2).Json()).Status, 200);
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(HandlerTest, StoreFailuresAnswer422AfterStoringTheRest) {
  struct Case {
    std::string name;
    Body body;
    std::string error;
  };
  Body badTime;
  // A DateAndTime that cannot be split on 'T' fails the store step, yet the rest of the body is
  // still stored, as the Operational_mode check shows.
  badTime.header = R"({"DateAndTime":"yesterday","SequenceNumber":1})";
  Body noName;
  noName.Sequence(2);
  // Only the nameless entry fails; OTHER, which follows it, is still stored, as checked after the
  // loop.
  noName.measurements = R"([{"Name":"","AnalogValue":1.5,"Status":true},
                            {"Name":"OTHER","DigitalValue":true,"Status":true}])";
  const std::vector<Case> cases = {
      {"header time", badTime, "expected to be split in 2 on 'T' for timestamp: yesterday"},
      {"entry without name", noName,
       "error while storing measurement { 0 1.5 true}: measurement didn't come with a name"},
  };
  for (const Case& c : cases) {
    capture.Clear();
    auto response = Do("PUT", kV2, c.body.Json());
    EXPECT_EQ(response.Status, 422) << c.name;
    EXPECT_EQ(response.Body, "") << c.name;
    EXPECT_EQ(Warnings(), (std::vector<std::pair<std::string, std::string>>{
                              {"failed to store measurements", c.error}}))
        << c.name;
    EXPECT_EQ(StoredValue("Operational_mode"), "Gereed") << c.name;
  }
  EXPECT_EQ(StoredValue("OTHER"), "true");
}

TEST_F(HandlerTest, BaliseAcceptsAPostWithAHeader) {
  struct Case {
    std::string name;
    std::string_view method;
    std::string body;
    int status;
    std::string responseBody;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"with header", "POST", R"({"header":{"SequenceNumber":3},"ETCSBaliseMessages":"AAEC"})", 200,
       "{\"message\":\"success\"}\n", ""},
      {"without header", "POST", R"({"ETCSBaliseMessages":"AAEC"})", 400, "",
       "invalid balise request"},
      {"not JSON", "POST", "{", 400, "", "Failed to decode balise json"},
      {"put", "PUT", R"({"header":{}})", 405, "", ""},
  };
  for (const Case& c : cases) {
    capture.Clear();
    auto response = Do(c.method, kBalise, c.body);
    EXPECT_EQ(response.Status, c.status) << c.name;
    EXPECT_EQ(response.Body, c.responseBody) << c.name;
    const auto warnings = Warnings();
    EXPECT_EQ(warnings.empty() ? "" : warnings[0].first, c.warning) << c.name;
    if (c.status == 405) {
      // A 405 lists the route's methods in Allow.
      EXPECT_EQ(response.Header.Get("Allow"), "POST");
    }
  }
}

TEST_F(HandlerTest, WakeupAnswers400AndIsCounted) {
  // The wakeup route answers a GET with 400 and still counts it under wakeup_v1.
  auto response = Do("GET", kWakeup, "");
  EXPECT_EQ(response.Status, 400);
  EXPECT_EQ(response.Body, "");
  EXPECT_EQ(RequestCount(metrics, "wakeup_v1", "GET", "400"), 1);
}

TEST_F(HandlerTest, MetricsCountKnownEndpointsAndAQueryStringAsUnknown) {
  EXPECT_EQ(Do("PUT", kV2, Body().Sequence(1).Json()).Status, 200);
  // With a query string the target matches no endpoint name, so the request is counted under
  // unknown even though it was handled with 200.
  EXPECT_EQ(Do("PUT", fmt::format("{}?train=2417", kV2), Body().Sequence(2).Json()).Status, 200);
  EXPECT_EQ(Do("POST", kV1, "{").Status, 400);
  EXPECT_EQ(RequestCount(metrics, "measurements_v2", "PUT", "200"), 1);
  EXPECT_EQ(RequestCount(metrics, "unknown", "PUT", "200"), 1);
  EXPECT_EQ(RequestCount(metrics, "measurements_v1", "POST", "400"), 1);
}

TEST_F(HandlerTest, UnknownPathsAnswer404AndWrongMethods405WithoutBeingCounted) {
  // Puts http_requests_total lines into the text first, so the snapshot is not empty and any line
  // added by the cases below would show.
  ASSERT_EQ(Do("GET", kWakeup, "").Status, 400);  // the families exist
  const std::string before = RequestCountLines(metrics);
  struct Case {
    std::string_view method;
    std::string target;
    int status;
    std::string allow;
  };
  const std::vector<Case> cases = {
      {"PUT", "/cc/v2/plo/measurement", 404, ""},  {"PUT", fmt::format("{}/", kV2), 404, ""},
      {"GET", std::string(kV2), 405, "PUT, POST"}, {"DELETE", std::string(kV1), 405, "PUT, POST"},
      {"POST", std::string(kWakeup), 405, "GET"},
  };
  for (const Case& c : cases) {
    auto response = Do(c.method, c.target, "");
    EXPECT_EQ(response.Status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(response.Header.Get("Allow"), c.allow) << c.method << " " << c.target;
  }
  EXPECT_EQ(RequestCountLines(metrics), before);
}

TEST_F(HandlerTest, EveryRequestIsLoggedAtDebugLevelAndHealthRoutesAnswer) {
  auto condition = handler->NewReadinessCondition("service");
  // A new condition starts not ready, so /readyz answers 500 until it is set.
  EXPECT_EQ(Do("GET", "/readyz", "").Status, 500);
  condition->SetConditionState(true);
  EXPECT_EQ(Do("GET", "/readyz", "").Status, 200);
  EXPECT_EQ(Do("GET", "/livez", "").Status, 200);
  size_t handling = 0;
  for (const auto& e : capture.Entries()) {
    // Only the two /readyz requests match this prefix; the /livez line does not.
    if (e.Message.starts_with("Handling GET /readyz from 127.0.0.1:")) {
      EXPECT_EQ(e.Level, log::Level::Debug);
      ++handling;
    }
  }
  EXPECT_EQ(handling, 2u);
}

TEST_F(HandlerTest, ExampleBodiesAreAccepted) {
  struct Case {
    std::string file;
    std::string_view path;
    std::string key;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"measurements_v2.json", kV2, "SPEED_OVER_GROUND", "1.5e+06"},
      {"measurements_v1.json", kV1, "HVAC_TEMP_OUTSIDE", "-3.5"},
  };
  for (const Case& c : cases) {
    // The example files come from PLO_EXAMPLES_DIR; an empty read fails the case before anything
    // is sent.
    const std::string body = ReadFile(std::string(PLO_EXAMPLES_DIR) + "/tcms/" + c.file);
    ASSERT_FALSE(body.empty()) << c.file;
    auto response = Do("PUT", c.path, body);
    EXPECT_EQ(response.Status, 200) << c.file;
    EXPECT_EQ(response.Body, kSuccessBody) << c.file;
    EXPECT_EQ(StoredValue(c.key), c.value) << c.file;
  }
  EXPECT_TRUE(Warnings().empty());
}

// Writers PUT snapshots whose values all carry the writer's number, valid for even writers and
// invalid for odd ones, while a reader checks that a value is never seen with another writer's
// status.
TEST(HandlerConcurrencyTest, ConcurrentPutsNeverTearAMeasurement) {
  // Only error-level entries are captured while the hundred requests run.
  log::Capture quiet(log::Level::Error);
  metrics::testing::TestMetrics metrics;
  constexpr int kWriters = 4;
  constexpr int kRequestsPerWriter = 25;
  constexpr int kKeys = 20;
  amqp::testing::FakeConnection connection;
  measurements::Store store;
  auto service = measurements::NewService(connection, metrics.Facade, {}, {}, store, "2417", 30s);
  testing::ForwardingServices forwarding{connection, metrics.Facade};
  auto made = New("plo_dorn", forwarding.For(*service), metrics.Facade);
  ASSERT_OK(made);
  const Handler& handler = **made;
  WaitGroup wg;
  auto server = httpserver::Server::Start(
      wg, "127.0.0.1", 0, [&handler](Request& r, ResponseWriter& w) { handler.ServeHTTP(r, w); });

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> seen{0};
  // The reader parses each value back to a writer number and checks its status against that
  // writer's parity. Any mix of one writer's value with another writer's status counts as torn.
  std::jthread reader([&] {
    while (!done.load()) {
      for (int k = 0; k < kKeys; ++k) {
        auto m = store.GetMeasurement(fmt::format("K{}", k));
        if (!m) continue;
        int writer = 0;
        std::from_chars(m->Value.data(), m->Value.data() + m->Value.size(), writer);
        if (m->Status != (writer % 2 == 0)) ++torn;
        ++seen;
      }
    }
  });
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        // Each writer uses its own connection and sends the same body 25 times.
        auto conn = client::Connection::Dial(server->Port());
        ASSERT_OK(conn);
        std::string entries;
        for (int k = 0; k < kKeys; ++k) {
          entries += fmt::format(R"({}{{"Name":"K{}","UnsignedValue":{},"Status":{}}})",
                                 k ? "," : "", k, w, w % 2 == 0);
        }
        Body body;
        body.measurements = fmt::format("[{}]", entries);
        for (int i = 0; i < kRequestsPerWriter; ++i) {
          auto response = conn->Do("PUT", kV2, body.Json());
          ASSERT_OK(response);
          EXPECT_EQ(response->Status, 200);
        }
      });
    }
  }
  done = true;
  reader.join();
  server->Stop();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(seen.load(), 0);
  // Every key was written at least once, so each must be in the store.
  for (int k = 0; k < kKeys; ++k) EXPECT_TRUE(store.GetMeasurement(fmt::format("K{}", k)));
}

}  // namespace
}  // namespace plo::api
