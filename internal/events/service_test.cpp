/*
 * Tests the events service against a fake connection: the frame, durability, body keys and UTC
 * conversion of the times, and that parse or connection failures send nothing, count as sent_nok
 * and use no sequence number. One service is built per test on the fixture's connection and
 * metrics, and is called through the HandleEvent wrapper that returns done's Error. Cases run in a
 * loop on the same service, so sequence numbers and metric counts build up from case to case.
 */
#include "internal/events/service.h"

#include <gtest/gtest.h>

#include "internal/shore/testing/frame.h"
#include "internal/shore/testing/messages.h"
#include "lib/amqp/testing/fake_connection.h"
#include "lib/base/testing/error_matchers.h"
#include "lib/base/testing/thread_executor.h"
#include "lib/enumeration/builders.h"
#include "lib/logging/testing/capture.h"
#include "lib/metrics/testing/test_metrics.h"

namespace plo::events {
namespace {

// The service's outcome for the event.
Error HandleEvent(events::Service& service, std::string_view code, std::string_view category,
                  std::string_view opened, std::string_view closed) {
  // Returns the Error passed to done, once the send has finished.
  return plo::testing::AwaitOutcome([&](Executor& executor, auto done) {
    service.HandleEvent(executor, code, category, opened, closed, std::move(done));
  });
}

using shore::testing::BodyMap;
using shore::testing::ExpectShoreSend;
using shore::testing::Sequence;
using namespace std::chrono_literals;

constexpr std::string_view kAddress = "pubsub/kova/toshore/8123/plo/events.v1";

class EventsTest : public ::testing::Test {
 protected:
  metrics::testing::TestMetrics metrics;

  amqp::testing::FakeConnection connection;
  std::unique_ptr<Service> service = NewService(connection, metrics.Facade, "8123");
};

TEST_F(EventsTest, SendsOneDurableEventWithUTCTimes) {
  struct Case {
    std::string name;
    std::string opened;
    std::string closed;
    std::string wantOpened;
    std::string wantClosed;  // empty: no "closed" key
  };
  // Times are converted to UTC with milliseconds: 08:09:10+01 gives 07:09:10.000Z, and
  // 10:00:00.1234-02 gives 12:00:00.123Z, with the extra digit dropped.
  const std::vector<Case> cases = {
      {"open", "2024-03-05T08:09:10+01", "", "2024-03-05T07:09:10.000Z", ""},
      {"closed", "2024-03-05T08:09:10.5Z", "2024-03-05T10:00:00.1234-02",
       "2024-03-05T08:09:10.500Z", "2024-03-05T12:00:00.123Z"},
  };
  // Each successful send here uses the next number, so the second case expects 2.
  int64_t sequence = 1;
  for (const Case& c : cases) {
    const auto before = std::chrono::system_clock::now();
    ASSERT_OK(HandleEvent(*service, "E123", "B", c.opened, c.closed)) << c.name;
    const auto s = connection.SentMessages().back();
    ExpectShoreSend(s, "xel-plo-dorn-events",
                    {.Address = kAddress,
                     .TTL = 7 * 24h,
                     .Durable = true,
                     .MessageType = "event",
                     .Designation = 8123,
                     .Sequence = sequence++});
    auto body = BodyMap(s.Message);
    // Five keys (code, reported_by, category, opened, created), plus "closed" when a closed time
    // was given.
    EXPECT_EQ(body.size(), c.wantClosed.empty() ? 5u : 6u) << c.name;
    for (const auto& [key, value] : body) EXPECT_EQ(value.type(), proton::STRING) << key;
    EXPECT_EQ(proton::get<std::string>(body.at("code")), "E123");
    EXPECT_EQ(proton::get<std::string>(body.at("reported_by")), "TCMS");
    EXPECT_EQ(proton::get<std::string>(body.at("category")), "B");
    EXPECT_EQ(proton::get<std::string>(body.at("opened")), c.wantOpened) << c.name;
    if (!c.wantClosed.empty()) {
      EXPECT_EQ(proton::get<std::string>(body.at("closed")), c.wantClosed) << c.name;
    }
    // Compared as text, against the same formatter applied to the time taken before the call.
    EXPECT_GE(proton::get<std::string>(body.at("created")), enumeration::FormatCreatedTime(before));
  }
}

TEST_F(EventsTest, FailuresSendNothingKeepTheSequenceNumberAndCountAsNotSent) {
  struct Case {
    std::string name;
    std::string opened;
    std::string closed;
    Error connectionState;
    std::string text;  // empty: the connection's own error
  };
  // Two parse failures, one for each time, and one connection failure; the texts are the parser's
  // own messages.
  const std::vector<Case> cases = {
      {"opened without zone",
       "2024-03-05T08:09:10",
       "",
       {},
       "timeStamp should contain either + - or Z for timezone symbol"},
      {"closed not a time",
       "2024-03-05T08:09:10Z",
       "later",
       {},
       "expected to be split in 2 on 'T' for timestamp: later"},
      {"no connection", "2024-03-05T08:09:10Z", "", amqp::ErrNoConnection, ""},
  };
  for (const Case& c : cases) {
    // An empty Error makes the connection operational again.
    connection.SetOperational(c.connectionState);
    // Read before each case, so every case must add exactly one sent_nok.
    const double nok = metrics.SentCount(kAddress, "events", "sent_nok");
    Error err = HandleEvent(*service, "E1", "A", c.opened, c.closed);
    ASSERT_THAT(err, ::testing::Not(IsOk())) << c.name;
    if (c.text.empty()) {
      EXPECT_EQ(err, c.connectionState) << c.name;
    } else {
      EXPECT_EQ(err.Message(), c.text) << c.name;
    }
    EXPECT_EQ(metrics.SentCount(kAddress, "events", "sent_nok"), nok + 1) << c.name;
  }
  connection.SetOperational({});
  ASSERT_OK(HandleEvent(*service, "E1", "A", "2024-03-05T08:09:10Z", ""));
  EXPECT_EQ(metrics.SentCount(kAddress, "events", "sent_ok"), 1);
  ASSERT_EQ(connection.SentMessages().size(), 1u);
  // After three failures, the first message actually sent still carries sequence 1.
  EXPECT_EQ(Sequence(connection.SentMessages()[0].Message), 1);
}

}  // namespace
}  // namespace plo::events
