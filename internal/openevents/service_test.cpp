/*
 * Tests the open-events service over a fake AMQP connection with test metrics and a debug log
 * capture. The cases cover the sent message with its framing and collapsed event list, an empty
 * list, and a failed time parse. The last case also checks that open events and events share a
 * link while numbering their messages separately.
 */
#include "internal/openevents/service.h"

#include <gtest/gtest.h>

#include "internal/events/service.h"
#include "internal/shore/testing/frame.h"
#include "internal/shore/testing/messages.h"
#include "lib/amqp/testing/fake_connection.h"
#include "lib/base/testing/error_matchers.h"
#include "lib/base/testing/thread_executor.h"
#include "lib/logging/testing/capture.h"
#include "lib/metrics/testing/test_metrics.h"

namespace plo::openevents {
namespace {

// The service's outcome for the open events.
Error HandleOpenEvents(Service& service, std::vector<OpenEvent> openEvents) {
  // Supplies the executor and done callback and returns the Error that done reports.
  return plo::testing::AwaitOutcome([&](Executor& executor, auto done) {
    service.HandleOpenEvents(executor, std::move(openEvents), std::move(done));
  });
}
// The service's outcome for the event.
Error HandleEvent(events::Service& service, std::string_view code, std::string_view category,
                  std::string_view opened, std::string_view closed) {
  return plo::testing::AwaitOutcome([&](Executor& executor, auto done) {
    service.HandleEvent(executor, code, category, opened, closed, std::move(done));
  });
}

using shore::testing::BodyMap;
using shore::testing::ExpectShoreSend;
using shore::testing::Sequence;
using namespace std::chrono_literals;

// This is the events address for rolling stock 8123, the number the fixture gives NewService.
constexpr std::string_view kAddress = "pubsub/kova/toshore/8123/plo/events.v1";

// The "events" list as code to opened time.
std::map<std::string, std::string> Events(const proton::message& m) {
  std::map<std::string, std::string> out;
  for (const proton::value& v : proton::get<std::vector<proton::value>>(BodyMap(m).at("events"))) {
    auto event = proton::get<std::map<std::string, proton::value>>(v);
    // Each event must carry exactly its code and opened fields.
    EXPECT_EQ(event.size(), 2u);
    // Keyed by code, so the result has one entry per code.
    out[proton::get<std::string>(event.at("code"))] = proton::get<std::string>(event.at("opened"));
  }
  return out;
}

class OpenEventsTest : public ::testing::Test {
 protected:
  metrics::testing::TestMetrics metrics;

  amqp::testing::FakeConnection connection;
  // Metrics and connection are declared above service, so both exist when NewService runs.
  std::unique_ptr<Service> service = NewService(connection, metrics.Facade, "8123");
  // Capturing at Debug level is needed for the per-event "added open event" line to be recorded.
  log::Capture capture{log::Level::Debug};
};

TEST_F(OpenEventsTest, SendsTheCollapsedListDurablyOnTheEventsLink) {
  // Code A appears twice: 08:09:10+01 is 07:09:10Z and 10:11:12.345-01 is 11:11:12.345Z. The
  // expected A below is the second one, converted to UTC with milliseconds.
  ASSERT_OK(HandleOpenEvents(*service, {NewOpenEvent("A", "2024-03-05T08:09:10+01"),
                                        NewOpenEvent("B", "2024-03-05T09:00:00Z"),
                                        NewOpenEvent("A", "2024-03-05T10:11:12.345-01")}));
  auto sent = connection.SentMessages();
  ASSERT_EQ(sent.size(), 1u);
  // Sequence 1 marks the first message this service sends; the link name is the one the events
  // service also uses.
  ExpectShoreSend(sent[0], "xel-plo-dorn-events",
                  {.Address = kAddress,
                   .TTL = 3h,
                   .Durable = true,
                   .MessageType = "openevents",
                   .Designation = 8123,
                   .Sequence = 1});
  const proton::message& m = sent[0].Message;
  auto body = BodyMap(m);
  // The body has three keys: reported_by, created and events.
  EXPECT_EQ(body.size(), 3u);
  EXPECT_EQ(proton::get<std::string>(body.at("reported_by")), "TCMS");
  EXPECT_EQ(body.at("created").type(), proton::STRING);
  EXPECT_EQ(Events(m), (std::map<std::string, std::string>{{"A", "2024-03-05T11:11:12.345Z"},
                                                           {"B", "2024-03-05T09:00:00.000Z"}}));
  // The log shows the original text beside the parsed time rendered in UTC with milliseconds.
  EXPECT_EQ(capture.Count("added open event: {code:B timeStamp:2024-03-05T09:00:00Z "
                          "opened:2024-03-05T09:00:00.000Z}"),
            1u);
}

TEST_F(OpenEventsTest, AnEmptyListIsStillSent) {
  // An empty list means no failure is active, so a message is still sent.
  ASSERT_OK(HandleOpenEvents(*service, {}));
  ASSERT_EQ(connection.SentMessages().size(), 1u);
  EXPECT_TRUE(Events(connection.SentMessages()[0].Message).empty());
}

TEST_F(OpenEventsTest, OneBadTimeSendsNothingAndTheSequenceNumbersCountApartFromEvents) {
  Error err = HandleOpenEvents(*service, {NewOpenEvent("A", "2024-03-05T08:09:10Z"),
                                          NewOpenEvent("B", "2024-03-05T08:09:10")});
  EXPECT_EQ(err.Message(), "timeStamp should contain either + - or Z for timezone symbol");
  // No send was attempted on the connection at all.
  EXPECT_EQ(connection.Attempts(), 0u);
  // The failure is still recorded, as sent_nok on the events address.
  EXPECT_EQ(metrics.SentCount(kAddress, "openevents", "sent_nok"), 1);

  // The events service is built on the same connection and rolling stock number.
  auto eventsService = events::NewService(connection, metrics.Facade, "8123");
  ASSERT_OK(HandleEvent(*eventsService, "E", "A", "2024-03-05T08:09:10Z", ""));
  ASSERT_OK(HandleEvent(*eventsService, "E", "A", "2024-03-05T08:09:10Z", ""));
  ASSERT_OK(HandleOpenEvents(*service, {}));
  auto sent = connection.SentMessages();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].Address, sent[0].Address);
  EXPECT_EQ(sent[2].Name, sent[0].Name);
  EXPECT_EQ(Sequence(sent[1].Message), 2);
  // The events service is at 2 after its two sends, while open events starts at 1 because the
  // failed call returned before its sequence.
  EXPECT_EQ(Sequence(sent[2].Message), 1);
}

}  // namespace
}  // namespace plo::openevents
