// The VQ client against the VQ stand-in as a real HTTP peer on 127.0.0.1.
#include "lib/vqclient/client.h"

#include <gtest/gtest.h>

#include <limits>

#include "lib/base/testing/error_matchers.h"
#include "lib/chainmonitoring/store.h"
#include "lib/logging/testing/capture.h"
#include "lib/vqclient/json.h"
#include "lib/vqclient/testing/number_record.h"
#include "test/integration/vq/standin.h"

namespace plo::vqclient {
namespace {

using namespace std::chrono_literals;
using log::Level;
using Steady = std::chrono::steady_clock;

constexpr uint16_t kPort = PLO_VQ_TEST_PORT;
// This is the client's CircuitBreakerTimeout, and the breaker test sleeps exactly this long before
// sending its trial envelope, so the two must stay equal.
constexpr auto kOpenPeriod = 400ms;

// A Record whose JSON is {"text": ...}, so each request body can be told apart by its text.
struct TextMessage final : Record {
  explicit TextMessage(std::string t) : text(std::move(t)) {}
  void WriteJSON(JSONWriter& w) const override {
    w.ObjectStart();
    w.Key("text");
    w.String(text);
    w.ObjectEnd();
  }
  std::string text;
};

// Builds a PUT envelope with Retry off; the path can be overridden, which tests use to send
// invalid paths or the /drain sentinel.
Envelope State(std::string text, std::string path = "/api/v1/states/near-stop") {
  return {.Path = std::move(path),
          .Method = "PUT",
          .Message = std::make_shared<TextMessage>(std::move(text)),
          .Retry = false};
}

class VQClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standIn.Ready()) << "the VQ stand-in did not start on port " << kPort;
  }
  void Start(std::chrono::nanoseconds timeout = 1s) {
    Config config;
    config.Host = "127.0.0.1";
    config.Port = kPort;
    // Used by the timeout tests as 250ms; the timeout test expects the retry delay to equal it.
    config.Timeout = timeout;
    config.CircuitBreakerTimeout = kOpenPeriod;
    auto made = NewClient(config, queue, spooler);
    ASSERT_TRUE(made.has_value());
    client = std::move(*made);
    client->Start();
  }
  // Waits until the worker has taken every queued envelope and finished with it.
  void Drain() {
    queue.Send(State("drain", "/drain"));
    ASSERT_TRUE(WaitFor([&] { return Drained(); }));
  }
  template <typename F>
  static bool WaitFor(F done, std::chrono::milliseconds within = 10s) {
    const auto deadline = Steady::now() + within;
    while (Steady::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Unlike capture.Count, this also matches the level, which the breaker test needs because one
  // message is logged at both Warning and Debug.
  size_t Lines(Level level, std::string_view message) {
    size_t n = 0;
    for (const auto& e : capture.Entries()) n += e.Level == level && e.Message == message;
    return n;
  }

  vqtest::StandIn standIn{PLO_VQ_STANDIN, kPort};
  // Trace level keeps Debug lines too, such as the Debug line the breaker test expects on the
  // fifth failure.
  log::Capture capture{Level::Trace};
  EnvelopeQueue queue{kQueueCapacity};
  chainmonitoring::Store store;
  chainmonitoring::Spooler spooler{store};
  std::unique_ptr<Client> client;

 private:
  bool Drained() {
    const auto paths = standIn.Values("path");
    return !paths.empty() && paths.back() == "/drain";
  }
};

TEST_F(VQClientTest, DeliversInQueueOrderOnOneKeptAliveConnection) {
  Start();
  for (int i = 0; i < 5; ++i) queue.Send(State("state " + std::to_string(i)));
  ASSERT_TRUE(standIn.WaitForCount(5));
  EXPECT_EQ(standIn.Values("method"), std::vector<std::string>(5, "PUT"));
  EXPECT_EQ(standIn.Values("path"), std::vector<std::string>(5, "/api/v1/states/near-stop"));
  EXPECT_EQ(standIn.Values("content_type"), std::vector<std::string>(5, "application/json"));
  const auto bodies = standIn.Values("body");
  ASSERT_EQ(bodies.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(bodies[i], "{\\\"text\\\":\\\"state " + std::to_string(i) + "\\\"}");
  }
  const auto connections = standIn.Values("connection");
  // Exactly one distinct connection value over five requests shows the connection was reused.
  EXPECT_EQ(std::set<std::string>(connections.begin(), connections.end()).size(), 1u);
  EXPECT_EQ(capture.Count("Cannot send message to VQ"), 0u);
  // The breaker test sees 0 here after the breaker opens and 1 after it closes.
  EXPECT_EQ(client->State(), 1);
  EXPECT_EQ(capture.Count("Starting VQ client"), 1u);
}

TEST_F(VQClientTest, StatusesBelow500OtherThan200And204EndTheEnvelopeSilently) {
  Start();
  for (const char* status : {"400", "404", "200"}) {
    ASSERT_TRUE(standIn.Behave(std::string("{\"status\": ") + status + "}"));
    // Clearing per status makes WaitForCount(1) wait for this envelope alone.
    standIn.Clear();
    queue.Send(State(status));
    ASSERT_TRUE(standIn.WaitForCount(1));
  }
  // Restored so the drain sentinel gets a success.
  ASSERT_TRUE(standIn.Behave(R"({"status": 204})"));
  Drain();
  EXPECT_EQ(capture.Count("Cannot send message to VQ"), 0u);
  EXPECT_EQ(client->State(), 1);
}

TEST_F(VQClientTest, AnEnvelopeThatCannotBeSentIsLoggedAndDroppedAndTheNextOneSent) {
  struct Case {
    Envelope envelope;
    std::string message;
    std::string error;
  };
  // Covers a path without a leading slash, an empty path, a GET method, and NaN and -Inf numbers
  // that cannot be written as JSON.
  std::vector<Case> cases = {
      {State("x", "api/v1/states/near-stop"), "Cannot validate envelope",
       "path \"api/v1/states/near-stop\" does not start with /"},
      {State("x", ""), "Cannot validate envelope", "path \"\" does not start with /"},
      {{.Path = "/api/v1/states/near-stop", .Method = "GET", .Message = State("x").Message},
       "Cannot validate envelope",
       "method \"GET\" is not PUT or POST"},
      {{.Path = "/api/v1/states/speed-over-ground",
        .Method = "PUT",
        .Message = std::make_shared<testing::NumberRecord>(
            "speed", std::numeric_limits<double>::quiet_NaN())},
       "Cannot marshal message content",
       "json: unsupported value: NaN"},
      {{.Path = "/api/v1/states/speed-over-ground",
        .Method = "PUT",
        .Message = std::make_shared<testing::NumberRecord>(
            "speed", -std::numeric_limits<double>::infinity())},
       "Cannot marshal message content",
       "json: unsupported value: -Inf"},
  };
  Start();
  std::vector<std::string> sent;
  for (size_t i = 0; i < cases.size(); ++i) {
    queue.Send(cases[i].envelope);
    sent.push_back("after " + std::to_string(i));
    queue.Send(State(sent.back()));
  }
  Drain();
  // Only the good envelopes reached VQ, each right after the bad one before it.
  const auto bodies = standIn.Values("body");
  ASSERT_EQ(bodies.size(), sent.size() + 1);  // and the drain
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(bodies[i], "{\\\"text\\\":\\\"" + sent[i] + "\\\"}");
  }
  std::vector<std::pair<std::string, std::string>> errors;
  for (const auto& e : capture.Entries()) {
    // Only Error entries are collected and matched one to one with the cases in order, so any
    // extra Error line breaks the count.
    if (e.Level == Level::Error) errors.emplace_back(e.Message, e.FieldText("error"));
  }
  ASSERT_EQ(errors.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(errors[i].first, cases[i].message) << i;
    EXPECT_EQ(errors[i].second, cases[i].error) << i;
  }
  // A dropped envelope is no failed attempt: the breaker stays closed.
  EXPECT_EQ(capture.Count("Cannot send message to VQ"), 0u);
  EXPECT_EQ(client->State(), 1);
}

TEST_F(VQClientTest, FiveServerErrorsOpenTheBreakerThenOneTrialClosesIt) {
  Start();
  // Every request now gets 503, which counts as a failed attempt, unlike the statuses below 500 in
  // the earlier test.
  ASSERT_TRUE(standIn.Behave(R"({"status": 503})"));
  for (int i = 0; i < 5; ++i) queue.Send(State("fail " + std::to_string(i)));
  ASSERT_TRUE(standIn.WaitForCount(5));
  ASSERT_TRUE(WaitFor([&] { return client->State() == 0; }));
  EXPECT_EQ(Lines(Level::Error, "VQ circuit breaker has been opened, backing off"), 1u);
  EXPECT_EQ(Lines(Level::Warning, "Cannot send message to VQ"), 4u);
  EXPECT_EQ(Lines(Level::Debug, "Cannot send message to VQ"), 1u);

  // While open: no request, no log line.
  capture.Clear();
  for (int i = 0; i < 10; ++i) queue.Send(State("discarded"));

  // After the open period the next envelope is the trial, and VQ's sixth request: none of the
  // envelopes queued before it was sent.
  ASSERT_TRUE(standIn.Behave(R"({"status": 204})"));
  std::this_thread::sleep_for(kOpenPeriod);
  queue.Send(State("trial"));
  ASSERT_TRUE(standIn.WaitForCount(6));
  ASSERT_TRUE(WaitFor([&] { return client->State() == 1; }));
  EXPECT_EQ(Lines(Level::Info, "VQ circuit breaker has been closed, resuming sending"), 1u);
  const auto bodies = standIn.Values("body");
  // Five failures plus the trial.
  ASSERT_EQ(bodies.size(), 6u);
  EXPECT_EQ(bodies.back(), "{\\\"text\\\":\\\"trial\\\"}");
  EXPECT_EQ(capture.Count("Cannot send message to VQ"), 0u);
}

TEST_F(VQClientTest, ARedirectIsAFailedAttemptThatTheTraceCannotClassify) {
  Start();
  ASSERT_TRUE(standIn.Behave(R"({"status": 302})"));
  queue.Send(State("moved"));
  ASSERT_TRUE(WaitFor([&] { return capture.Count("Cannot send message to VQ") == 1; }));
  const auto entries = capture.Entries();
  const auto it =
      std::ranges::find(entries, "Cannot send message to VQ", &log::CapturedEntry::Message);
  ASSERT_NE(it, entries.end());
  EXPECT_EQ(it->Level, Level::Warning);
  EXPECT_EQ(it->FieldText("error"),
            "failed to end client trace: not interested in response code 302");
  // A single recorded request shows the 302 was not followed.
  EXPECT_EQ(standIn.Count(), 1u);  // not followed
}

TEST_F(VQClientTest, BrokenAnswersCostOneFailedAttemptEach) {
  Start();
  for (const char* mode : {"close", "reset", "garbage"}) {
    // Each mode breaks the answer in a different way, and capture is cleared per mode, so a count
    // of 1 belongs to that mode alone.
    ASSERT_TRUE(standIn.Behave(std::string("{\"mode\": \"") + mode + "\"}"));
    capture.Clear();
    queue.Send(State(mode));
    ASSERT_TRUE(WaitFor([&] { return capture.Count("Cannot send message to VQ") >= 1; })) << mode;
    EXPECT_EQ(capture.Count("Cannot send message to VQ"), 1u) << mode;
    const auto entries = capture.Entries();
    const auto it =
        std::ranges::find(entries, "Cannot send message to VQ", &log::CapturedEntry::Message);
    EXPECT_TRUE(it->FieldText("error").starts_with("failed to send content: ")) << mode;
  }
  // The worker carries on with the next envelope.
  ASSERT_TRUE(standIn.Behave(R"({"mode": "answer", "status": 204})"));
  capture.Clear();
  Drain();
  EXPECT_EQ(capture.Count("Cannot send message to VQ"), 0u);
}

TEST_F(VQClientTest, TheTimeoutBoundsBothTheRequestAndTheRetryDelay) {
  // With "hang" below, each attempt can end only through this 250ms timeout.
  Start(250ms);
  ASSERT_TRUE(standIn.Behave(R"({"mode": "hang"})"));
  Envelope envelope = State("retried");
  envelope.Retry = true;
  queue.Send(envelope);
  // The stand-in never answers: each further request comes only because the attempt before it
  // timed out, and each retry waits the timeout.
  ASSERT_TRUE(standIn.WaitForCount(3));
  // Three requests mean at least two retries, each logged with a delay equal to the timeout.
  EXPECT_GE(capture.Count("Retrying after 250ms"), 2u);
  const auto entries = capture.Entries();
  const auto it =
      std::ranges::find(entries, "Cannot send message to VQ", &log::CapturedEntry::Message);
  ASSERT_NE(it, entries.end());
  EXPECT_NE(it->FieldText("error").find("Client.Timeout exceeded"), std::string::npos);
}

// The request in flight is bounded by the timeout: Stop returns although VQ never answers.
TEST_F(VQClientTest, StopEndsWithAFullQueueAndAVQThatNeverAnswers) {
  Start(250ms);
  ASSERT_TRUE(standIn.Behave(R"({"mode": "hang"})"));
  // Fills the queue to capacity behind a request that never gets an answer; Stop is called once
  // that first request has arrived.
  for (size_t i = 0; i < kQueueCapacity; ++i) queue.Send(State("stuck"));
  ASSERT_TRUE(standIn.WaitForCount(1));
  client->Stop();
  EXPECT_EQ(capture.Count("Shutting down VQ client"), 1u);
}

TEST_F(VQClientTest, AStandInRestartIsSurvivedByTheKeptAliveConnection) {
  Start();
  queue.Send(State("before"));
  ASSERT_TRUE(standIn.WaitForCount(1));
  standIn.Stop();
  // Binds the same port after the old process has been reaped. The fixture's standIn now has pid
  // 0, so its destructor's Stop does nothing.
  vqtest::StandIn restarted{PLO_VQ_STANDIN, kPort};
  ASSERT_TRUE(restarted.Ready());
  queue.Send(State("after"));
  ASSERT_TRUE(restarted.WaitForCount(1));
  // The "after" envelope must arrive without a failed attempt being logged, even though the server
  // behind the kept-alive connection was replaced.
  EXPECT_EQ(capture.Count("Cannot send message to VQ"), 0u);
}

TEST_F(VQClientTest, RequestsAreTimedInChainMonitoring) {
  Start();
  queue.Send(State("timed"));
  ASSERT_TRUE(standIn.WaitForCount(1));
  ASSERT_TRUE(WaitFor([&] {
    bool found = false;
    EXPECT_OK(store.ForEachMetric([&](const std::string&, chainmonitoring::Metric& metric) {
      // The expected title turns the path /api/v1/states/near-stop into api_v1_states_near_stop
      // and adds the status class 2xx.
      found = found || metric.GetTitle() == "ToKOVA_VQ_api_v1_states_near_stop_2xx";
      // The callback returns an empty Error so the iteration goes on through every metric.
      return Error{};
    }));
    return found;
  }));
}

}  // namespace
}  // namespace plo::vqclient
