/*
 * Runs the real Handler behind a loopback HTTP server, with a fake AMQP connection beneath the
 * forwarding services, and drives the five endpoints that forward TCMS messages to shore. Each
 * test sends PUT or POST bodies and checks the HTTP status, the AMQP messages sent (address,
 * sender name, body), the captured warnings and how each service counts sequence numbers. A fresh
 * fixture per test means every service starts without a last sequence number, so a test's first
 * message never draws a gap warning. StatusForError and IsAmqpSendError are also checked directly
 * on built error chains.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/api/forwarding_internal.h"
#include "internal/api/handler.h"
#include "internal/api/testing/services.h"
#include "internal/shore/testing/messages.h"
#include "lib/amqp/message_builder.h"
#include "lib/amqp/testing/fake_connection.h"
#include "lib/base/testing/error_matchers.h"
#include "lib/base/testing/read_file.h"
#include "lib/base/waitgroup.h"
#include "lib/httpserver/server.h"
#include "lib/httpserver/testing/client.h"
#include "lib/logging/testing/capture.h"
#include "lib/metrics/testing/test_metrics.h"

namespace plo::api {
namespace {

namespace client = ::plo::httpserver::testing;
using shore::testing::BodyList;
using shore::testing::BodyMap;
using shore::testing::EnumerationFile;
using shore::testing::Sequence;

// These must equal the paths in Handler::Routes, since requests go through the real router;
// kEndpoints, GoodBody and the example file names all key on them.
constexpr std::string_view kCounters = "/cc/v1/plo/counters";
constexpr std::string_view kOpenEvents = "/cc/v1/plo/activefailures";
constexpr std::string_view kEvent = "/cc/v1/plo/event";
constexpr std::string_view kConfiguration = "/cc/v1/configuration";
constexpr std::string_view kJRU = "/cc/v1/etcs/jru";

// Returns a JSON member without surrounding braces so callers can splice it into an object; the
// doubled braces are fmt escapes for literal ones.
std::string Header(uint32_t sequence) {
  return fmt::format(R"("header":{{"DateAndTime":"2024-03-05T08:09:10Z","SequenceNumber":{}}})",
                     sequence);
}

// A good body of each endpoint with the given header sequence number.
std::string GoodBody(std::string_view path, uint32_t sequence) {
  // Any path other than the first four gets the JRU body, so an unknown path silently yields a JRU
  // message.
  const std::string header = Header(sequence);
  if (path == kCounters) {
    return fmt::format(R"({{{},"performanceCounters":[{{"Name":"Doors","value":12}}]}})", header);
  }
  if (path == kOpenEvents) {
    return fmt::format(
        R"({{{},"failure":[{{"EventCode":"F1","DateAndTimeActivation":"2024-03-05T08:00:00Z"}}]}})",
        header);
  }
  if (path == kEvent) {
    // The "+01" offset has hours only; the service still takes it as a time with a zone.
    return fmt::format(R"({{{},"diagnosticEvent":{{"EventClass":"B","EventCode":"E7",)"
                       R"("DateAndTimeActivation":"2024-03-05T08:09:10+01"}}}})",
                       header);
  }
  if (path == kConfiguration) return fmt::format(R"({{{},"Name":"OBU","RBCID":42}})", header);
  // Two 4-byte JRU messages: 2A 00 9F FF 2B 00 80 77.
  return fmt::format(R"({{{},"JRUMessages":"KgCf/ysAgHc="}})", header);
}

// Marks the 8 bits from byte 3, bit 0 as sensitive, so in the two 4-byte messages of GoodBody
// bytes 3 and 7 (FF and 77) are wiped to 00, as checked in ServiceInputsAreBuiltFromTheMessages.
config::JRUConfig ByteThreeIsSensitive() {
  config::JRUConfig jru;
  jru.SensitiveData["driver"] = {.ByteOffset = 3, .BitOffset = 0, .SizeInBits = 8};
  return jru;
}

class ForwardingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT_OK only leaves SetUp early; handler stays null and the test body would then
    // crash instead of failing cleanly.
    auto made = New("plo_dorn", forwarding.For(*service), metrics.Facade);
    ASSERT_OK(made);
    // Port 0 lets the system pick a free port, which Put and client::Do read back through
    // server->Port().
    handler = std::move(*made);
    // As the service serves them: on the I/O thread, each answer deferred.
    server = httpserver::Server::Start(
        wg, "127.0.0.1", 0, [this](Request& r, ResponseWriter& w) { handler->ServeHTTP(r, w); },
        httpserver::ServerOptions{.InlinePaths = Handler::DeferringPaths()});
  }
  // Stopping the server first means no request still uses handler while the members are torn down.
  void TearDown() override { server->Stop(); }

  // When the request fails, EXPECT_OK records the failure and a default Response comes back, so
  // the caller's status check fails rather than the test crashing.
  client::Response Put(std::string_view path, std::string_view body) {
    auto response = client::Do(server->Port(), "PUT", path, body);
    EXPECT_OK(response);
    return response.value_or(client::Response{});
  }

  // Pairs of warning text and error text from the capture; the tests compare first with the
  // expected warning and second with the error field.
  std::vector<std::pair<std::string, std::string>> Warnings() const {
    return api::testing::Warnings(capture);
  }

  log::Capture capture{log::Level::Debug};
  metrics::testing::TestMetrics metrics;
  amqp::testing::FakeConnection connection;
  measurements::Store store;
  // "2417" is the number that appears in every shore address of kEndpoints.
  std::unique_ptr<measurements::Service> service = measurements::NewService(
      connection, metrics.Facade, {}, {}, store, "2417", std::chrono::seconds(30));
  // The counter enumeration fixes both which counters are sent and their order (Doors, then
  // Raises); the configuration enumeration fixes the four items sent, in order and type.
  testing::ForwardingServices forwarding{
      connection,
      metrics.Facade,
      {EnumerationFile("dorn_counters", {{"Doors", "uint"}, {"Raises", "uint"}})},
      {EnumerationFile("dorn_configurations", {{"Name", "string"},
                                               {"version", "string"},
                                               {"RBC_ID", "uint"},
                                               {"issuing_KMC", "uint"}})},
      ByteThreeIsSensitive()};
  // Declared before server, so the server, which calls handler through this, is destroyed before
  // the handler.
  std::unique_ptr<Handler> handler;
  WaitGroup wg;
  std::unique_ptr<httpserver::Server> server;
};

// One forwarding route with the AMQP address and sender name its messages must carry.
struct Endpoint {
  std::string_view path;
  std::string_view address;
  std::string_view sender;
};
// Active failures and single events share one address and sender name.
const std::vector<Endpoint> kEndpoints = {
    {kCounters, "pubsub/kova/toshore/2417/plo/counters.v1", "xel-plo-dorn-counters"},
    {kOpenEvents, "pubsub/kova/toshore/2417/plo/events.v1", "xel-plo-dorn-events"},
    {kEvent, "pubsub/kova/toshore/2417/plo/events.v1", "xel-plo-dorn-events"},
    {kConfiguration, "pubsub/kova/toshore/2417/plo/measurements.v1", "xel-plo-dorn-measurements"},
    {kJRU, "pubsub/kova/toshore/2417/jru-data.v1", "plo-dorn-jru-data"},
};

// The sequence runs on across endpoints (counters get 1 and 2, active failures 3 and 4, and so
// on), so a service's first number never warns, whatever its value.
TEST_F(ForwardingTest, EachEndpointForwardsAPutOrPostToItsShoreAddress) {
  uint32_t sequence = 1;
  for (const Endpoint& e : kEndpoints) {
    for (std::string_view method : {"PUT", "POST"}) {
      const size_t before = connection.SentMessages().size();
      auto response = client::Do(server->Port(), method, e.path, GoodBody(e.path, sequence++));
      ASSERT_OK(response);
      EXPECT_EQ(response->Status, 200) << e.path << " " << method;
      EXPECT_EQ(response->Body, kSuccessBody) << e.path;
      auto sent = connection.SentMessages();
      ASSERT_EQ(sent.size(), before + 1) << e.path;
      EXPECT_EQ(sent.back().Address, e.address);
      EXPECT_EQ(sent.back().Name, e.sender);
    }
  }
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(ForwardingTest, ServiceInputsAreBuiltFromTheMessages) {
  // The later of two counters with one name wins.
  ASSERT_EQ(
      Put(kCounters, fmt::format(R"({{{},"performanceCounters":[{{"Name":"Doors","value":1}},)"
                                 R"({{"Name":"Raises","value":5}},{{"Name":"Doors","value":9}}]}})",
                                 Header(1)))
          .Status,
      200);
  // Counters are listed in enumeration order, not body order: Doors is 9 (the later of 1 and 9),
  // then Raises is 5.
  auto counters = proton::get<std::vector<proton::value>>(
      BodyMap(connection.SentMessages().back().Message).at("counters"));
  ASSERT_EQ(counters.size(), 2u);
  EXPECT_EQ(proton::get<uint32_t>(counters[0]), 9u);
  EXPECT_EQ(proton::get<uint32_t>(counters[1]), 5u);

  // Every configuration item is passed, those absent from the JSON as empty texts and zeros.
  ASSERT_EQ(Put(kConfiguration, fmt::format(R"({{{}}})", Header(1))).Status, 200);
  auto items = proton::get<std::vector<proton::value>>(
      BodyMap(connection.SentMessages().back().Message).at("measurements"));
  // Only the four enumerated items are sent, although ToConfigurationData always yields ten keys;
  // the two texts and two unsigned numbers come out empty and zero.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(proton::get<std::string>(items[0]), "");
  EXPECT_EQ(proton::get<std::string>(items[1]), "");
  EXPECT_EQ(proton::get<uint32_t>(items[2]), 0u);
  EXPECT_EQ(proton::get<uint32_t>(items[3]), 0u);
  const auto data = ToConfigurationData({});
  std::vector<std::string> keys;
  for (const auto& [key, value] : data) keys.push_back(key);
  EXPECT_THAT(keys,
              ::testing::UnorderedElementsAre("Name", "version", "UniqueID", "Installation_date",
                                              "Validity_start_date", "Validity_end_date", "Issuer",
                                              "Extended_key_usage", "RBC_ID", "issuing_KMC"));

  // The event class by name, or by number when it has no name.
  for (auto [eventClass, want] :
       std::vector<std::pair<std::string, std::string>>{{R"("T")", "T"}, {"3", "C"}, {"7", "7"}}) {
    ASSERT_EQ(Put(kEvent, fmt::format(R"({{{},"diagnosticEvent":{{"EventClass":{},"EventCode":"E",)"
                                      R"("DateAndTimeActivation":"2024-03-05T08:09:10Z",)"
                                      R"("DateAndTimeDeactivation":"2024-03-05T09:09:10Z"}}}})",
                                      Header(1), eventClass))
                  .Status,
              200);
    auto event = BodyMap(connection.SentMessages().back().Message);
    EXPECT_EQ(proton::get<std::string>(event.at("category")), want);
    // The deactivation time is sent with milliseconds and a Z suffix.
    EXPECT_EQ(proton::get<std::string>(event.at("closed")), "2024-03-05T09:09:10.000Z");
  }

  // An empty list of failures is forwarded as an empty "events" list.
  ASSERT_EQ(Put(kOpenEvents, fmt::format(R"({{{},"failure":[]}})", Header(1))).Status, 200);
  // An empty failure list still yields an "events" value of list type, not a missing field.
  EXPECT_EQ(BodyMap(connection.SentMessages().back().Message).at("events").type(), proton::LIST);
  EXPECT_TRUE(proton::get<std::vector<proton::value>>(
                  BodyMap(connection.SentMessages().back().Message).at("events"))
                  .empty());

  // JRU data arrives wiped: byte 3 of each message.
  ASSERT_EQ(Put(kJRU, GoodBody(kJRU, 1)).Status, 200);
  auto binary =
      proton::get<proton::binary>(BodyList(connection.SentMessages().back().Message).at(0));
  EXPECT_EQ(std::vector<uint8_t>(binary.begin(), binary.end()),
            (std::vector<uint8_t>{0x2A, 0x00, 0x9F, 0x00, 0x2B, 0x00, 0x80, 0x00}));
}

// A rejected request must send nothing and must leave the sequence counting so that the next good
// number draws no warning.
TEST_F(ForwardingTest, BadInputAnswers400SendsNothingAndLeavesTheSequenceNumbers) {
  struct Case {
    std::string name;
    std::string_view path;
    std::string body;
    std::string warning;
    std::string error;  // the "error" field, when the test pins it
  };
  const std::vector<Case> cases = {
      {"counters not JSON", kCounters, "{", "Failed to decode counters json", ""},
      {"counters unknown field", kCounters, fmt::format(R"({{{},"Speedo":1}})", Header(99)),
       "Failed to decode counters json", ""},
      {"counters without header", kCounters, R"({"performanceCounters":[]})",
       "invalid counters request", "missing header field"},
      {"open events not JSON", kOpenEvents, "[]", "Failed to decode open events json", ""},
      {"open events without header", kOpenEvents, R"({"failure":[]})",
       "invalid open events request", "missing header field"},
      {"open events zoneless time", kOpenEvents,
       fmt::format(
           R"({{{},"failure":[{{"EventCode":"F","DateAndTimeActivation":"2024-03-05T08:00:00"}}]}})",
           Header(99)),
       "Failed to handle open events",
       "timeStamp should contain either + - or Z for timezone symbol"},
      {"event not JSON", kEvent, "", "Failed to decode diagnostic event json", ""},
      {"event without header and event", kEvent, "{}", "invalid diagnostic event request",
       "missing header field\nmissing diagnostic event"},
      {"event without event", kEvent, fmt::format("{{{}}}", Header(99)),
       "invalid diagnostic event request", "missing diagnostic event"},
      {"event zoneless time", kEvent,
       fmt::format(
           R"({{{},"diagnosticEvent":{{"EventCode":"E9","DateAndTimeActivation":"2024-03-05T08:00:00"}}}})",
           Header(99)),
       "Failed to handle event 'E9'",
       "timeStamp should contain either + - or Z for timezone symbol"},
      {"configuration not JSON", kConfiguration, "nope", "Failed to decode configuration json", ""},
      {"configuration without header", kConfiguration, R"({"Name":"OBU"})",
       "invalid configuration request", "missing header field"},
      {"jru invalid base64", kJRU, fmt::format(R"({{{},"JRUMessages":"!!!"}})", Header(99)),
       "Failed to decode jru json", ""},
      {"jru without header", kJRU, R"({"JRUMessages":"KgCf/w=="})", "invalid jru request",
       "missing header field"},
      {"jru overrun", kJRU, fmt::format(R"({{{},"JRUMessages":"KgGA/w=="}})", Header(99)),
       "Failed to handle jru messages", "tarnwipe: invalid range: end 12 exceeds data length 4"},
      {"jru stray bytes", kJRU, fmt::format(R"({{{},"JRUMessages":"KgCf/wEC"}})", Header(99)),
       "Failed to handle jru messages", "tarnwipe: invalid range"},
  };
  // Priming every service with 10 gives each one a known last number, which the follow-up request
  // of each case continues.
  std::map<std::string_view, uint32_t> last;  // the last number each service saw
  for (const Endpoint& e : kEndpoints) {
    ASSERT_EQ(Put(e.path, GoodBody(e.path, 10)).Status, 200);
    last[e.path] = 10;
  }
  for (const Case& c : cases) {
    capture.Clear();
    // Counting attempts rather than sent messages also catches a send that was tried and failed.
    const size_t attempts = connection.Attempts();
    auto response = Put(c.path, c.body);
    EXPECT_EQ(response.Status, 400) << c.name;
    EXPECT_EQ(response.Body, "") << c.name;
    EXPECT_EQ(connection.Attempts(), attempts) << c.name;
    auto warnings = Warnings();
    // Only a service failure comes after the sequence check, which warns about 99 first.
    const bool checked = c.warning.starts_with("Failed to handle");
    if (checked) {
      ASSERT_EQ(warnings.size(), 2u) << c.name;
      EXPECT_THAT(warnings[0].first, ::testing::HasSubstr("unexpected sequence number 99"));
      warnings.erase(warnings.begin());
      // So the follow-up carries 100 and draws no gap warning.
      last[c.path] = 99;
    }
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_EQ(warnings[0].first, c.warning) << c.name;
    EXPECT_FALSE(warnings[0].second.empty()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(warnings[0].second, c.error) << c.name;
    }
    // The next number in order draws no warning: a request stopped before the check left the
    // last number where it was.
    capture.Clear();
    // The pre-increment sends last+1 and records it, so the next case for the same path continues
    // from there.
    EXPECT_EQ(Put(c.path, GoodBody(c.path, ++last[c.path])).Status, 200) << c.name;
    EXPECT_TRUE(Warnings().empty()) << c.name;
  }
}

// Each service names itself in its gap warning, and a gap only warns: the message is still
// forwarded with 200.
TEST_F(ForwardingTest, EachServiceWarnsAboutItsSequenceGapInItsOwnWords) {
  struct Case {
    std::string_view path;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {kCounters,
       "Counters service received unexpected sequence number 7, last one received was 5"},
      {kOpenEvents,
       "OpenEvents service received unexpected sequence number 7, last one received was 5"},
      {kEvent, "Events service received unexpected sequence number 7, last one received was 5"},
      {kConfiguration,
       "Configuration service received unexpected sequence number 7, last one received was 5"},
      {kJRU, "Jru service received unexpected sequence number 7, last one received was 5"},
  };
  for (const Case& c : cases) {
    capture.Clear();
    ASSERT_EQ(Put(c.path, GoodBody(c.path, 5)).Status, 200) << c.path;
    ASSERT_EQ(Put(c.path, GoodBody(c.path, 7)).Status, 200) << c.path;
    // The gap is the only warning, and the message was sent all the same.
    auto warnings = Warnings();
    ASSERT_EQ(warnings.size(), 1u) << c.path;
    EXPECT_EQ(warnings[0].first, c.warning);
  }
}

TEST_F(ForwardingTest, FailuresOfTheAMQPPathAnswer500AndNothingIsLost) {
  struct Case {
    std::string name;
    Error state;
    Error sendError;
  };
  const std::vector<Case> cases = {
      {"no connection", amqp::ErrNoConnection, {}},
      {"destroyed", amqp::ErrDestroyed, {}},
      {"send failed", {}, amqp::testing::SendFailure(amqp::ErrAMQPError)},
  };
  for (const Case& c : cases) {
    // A non-empty state makes the connection report itself unusable; a non-empty sendError makes
    // each send fail with it.
    connection.SetOperational(c.state);
    connection.FailSendsWith(c.sendError);
    for (const Endpoint& e : kEndpoints) {
      capture.Clear();
      auto response = Put(e.path, GoodBody(e.path, 1));
      EXPECT_EQ(response.Status, 500) << c.name << " " << e.path;
      EXPECT_EQ(response.Body, "") << c.name << " " << e.path;
    }
  }
  // Empty errors put the connection back to normal for the check below.
  connection.SetOperational({});
  connection.FailSendsWith({});
  for (const Endpoint& e : kEndpoints) {
    ASSERT_EQ(Put(e.path, GoodBody(e.path, 1)).Status, 200) << e.path;
    // The failed attempts used up no sequence number.
    EXPECT_EQ(Sequence(connection.SentMessages().back().Message), 1) << e.path;
  }
}

// A send whose outcome is unknown (the broker may have the message) answers 500 like any failure
// of the AMQP path, but its number is used up: the next message carries the next one.
TEST_F(ForwardingTest, ASendOfUnknownOutcomeAnswers500AndUsesUpItsNumber) {
  // An unknown outcome means the broker may hold the message, so the service uses up its number
  // even though the answer is 500.
  connection.FailSendsWith(amqp::OutcomeUnknown(amqp::testing::SendFailure(ErrDeadlineExceeded)));
  for (const Endpoint& e : kEndpoints) {
    EXPECT_EQ(Put(e.path, GoodBody(e.path, 1)).Status, 500) << e.path;
  }
  connection.FailSendsWith({});
  for (const Endpoint& e : kEndpoints) {
    ASSERT_EQ(Put(e.path, GoodBody(e.path, 2)).Status, 200) << e.path;
    // Number 1 went to the unknown send, so the first message that gets through carries 2.
    EXPECT_EQ(Sequence(connection.SentMessages().back().Message), 2) << e.path;
  }
}

// What no retry can send is answered 413 with a warning that says why, and nothing is sent: a
// list longer than the decoder takes, or active failures beyond what one AMQP message holds
// (65,535 values: 8 for the frame of the list, 5 per failure).
TEST_F(ForwardingTest, BodiesTooLargeToEverSendAre413AndTheLargestThatFitIsSent) {
  // Builds n comma-separated copies of element, each formatted with its index; fmt::runtime is
  // needed because element is not a compile-time format string.
  const auto list = [](int n, std::string_view element) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      out += fmt::format(fmt::runtime(element), i);
    }
    return out;
  };
  constexpr std::string_view kFailure =
      R"({{"EventCode":"F{}","DateAndTimeActivation":"2024-03-05T08:00:00Z"}})";
  struct Case {
    std::string name;
    std::string_view path;
    std::string body;
    int status;
    std::string warning;
    std::string error;  // its beginning
  };
  // With 8 values for the list frame and 5 per failure, 13105 failures make 8 + 65525 = 65533
  // values, which fit; 13106 make 65538, over the 65535 limit.
  const std::vector<Case> cases = {
      {"most failures one message holds", kOpenEvents,
       fmt::format(R"({{{},"failure":[{}]}})", Header(1), list(13105, kFailure)), 200, "", ""},
      {"one failure more", kOpenEvents,
       fmt::format(R"({{{},"failure":[{}]}})", Header(2), list(13106, kFailure)), 413,
       "Failed to handle open events",
       "amqp message payload too large: it holds 65538 values, one message holds at most 65535"},
      {"most list elements", kCounters,
       fmt::format(R"({{{},"performanceCounters":[{}]}})", Header(1), list(65536, "{{}}")), 200, "",
       ""},
      {"one list element more", kCounters,
       fmt::format(R"({{{},"performanceCounters":[{}]}})", Header(2), list(65537, "{{}}")), 413,
       "Failed to decode counters json",
       "decode tcms_kova_interface.v1.Performance_counters: performanceCounters: list has too "
       "many elements: more than 65536"},
  };
  for (const Case& c : cases) {
    capture.Clear();
    const size_t sentBefore = connection.SentMessages().size();
    EXPECT_EQ(Put(c.path, c.body).Status, c.status) << c.name;
    EXPECT_EQ(connection.SentMessages().size(), sentBefore + (c.status == 200 ? 1 : 0)) << c.name;
    // An accepted body leaves no warning to check.
    if (c.status == 200) continue;
    const auto warnings = Warnings();
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_EQ(warnings[0].first, c.warning) << c.name;
    // rfind with position 0 tests that the error text starts with c.error.
    EXPECT_EQ(warnings[0].second.rfind(c.error, 0), 0u) << c.name << ": " << warnings[0].second;
  }
}

// The AMQP failures are found by identity anywhere in a wrapped or joined chain, not by their
// text, and a send failure outranks "too large" in a join.
TEST(StatusForErrorTest, FindsTheConnectionFailuresAnywhereInTheChain) {
  struct Case {
    std::string name;
    Error err;
    int status;
  };
  const Error payload = Error::New("failed to convert all counters to AMQP payload: x");
  const std::vector<Case> cases = {
      {"no connection", amqp::ErrNoConnection, 500},
      {"destroyed", amqp::ErrDestroyed, 500},
      {"send wrapped", amqp::testing::SendFailure(amqp::ErrMaxTimeoutsHit), 500},
      {"no connection wrapped twice",
       Error::Wrap(Error::Wrap(amqp::ErrNoConnection, "file a"), "counters"), 500},
      {"joined with a payload error", Error::Join({payload, amqp::ErrNoConnection}), 500},
      {"payload", payload, 400},
      {"timestamp", Error::New("timeStamp should contain either + - or Z for timezone symbol"),
       400},
      {"same text, other error", Error::New(amqp::ErrNoConnection.Message()), 400},
      {"max timeouts alone", amqp::ErrMaxTimeoutsHit, 400},
      {"too large", Error::Wrap(amqp::ErrPayloadTooLarge, "open events"), 413},
      {"too large joined with a send failure",
       Error::Join({amqp::ErrPayloadTooLarge, amqp::ErrNoConnection}), 500},
  };
  for (const Case& c : cases) {
    // IsAmqpSendError must be true exactly for the cases answered 500.
    EXPECT_EQ(IsAmqpSendError(c.err), c.status == 500) << c.name;
    EXPECT_EQ(StatusForError(c.err), c.status) << c.name;
  }
}

TEST_F(ForwardingTest, ExampleBodiesAreForwarded) {
  for (const Endpoint& e : kEndpoints) {
    const std::string file =
        fmt::format("{}/tcms/{}.json", PLO_EXAMPLES_DIR, e.path.substr(e.path.rfind('/') + 1));
    const std::string body = ReadFile(file);
    ASSERT_FALSE(body.empty()) << file;
    EXPECT_EQ(Put(e.path, body).Status, 200) << file;
    EXPECT_EQ(connection.SentMessages().back().Address, e.address) << file;
  }
  // An empty warning list means every example was valid and its sequence number drew no gap
  // warning.
  EXPECT_TRUE(Warnings().empty());
}

}  // namespace
}  // namespace plo::api
