/*
 * Tests the counters service against fake connections: one message per file in identifier order,
 * null for counters that cannot fill a field, files refused when none convert, and per-file send
 * failures. Make builds a two-file service on the fixture's connection. One test swaps in a
 * connection that fails only its first send, to show that a failed file keeps its sequence number
 * while the other file still goes out. Errors, sent messages, log lines and sent_ok/sent_nok
 * counts are checked after each call.
 */
#include "internal/counters/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "internal/shore/testing/frame.h"
#include "internal/shore/testing/messages.h"
#include "lib/amqp/testing/fake_connection.h"
#include "lib/base/testing/error_matchers.h"
#include "lib/base/testing/thread_executor.h"
#include "lib/enumeration/builders.h"
#include "lib/logging/testing/capture.h"
#include "lib/metrics/testing/test_metrics.h"

namespace plo::counters {
namespace {

// The service's outcome for the counters.
Error HandleCounters(Service& service, const Counters& counters) {
  // Returns the Error passed to done, so the call has finished before the test inspects anything.
  return plo::testing::AwaitOutcome([&](Executor& executor, auto done) {
    service.HandleCounters(executor, counters, std::move(done));
  });
}

using shore::testing::BodyMap;
using shore::testing::EnumerationFile;
using shore::testing::ExpectShoreSend;
using shore::testing::Sequence;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr std::string_view kAddress = "pubsub/kova/toshore/8123/plo/counters.v1";

class CountersTest : public ::testing::Test {
 protected:
  metrics::testing::TestMetrics metrics;

  // Two files: "a_counters" with Doors (uint) and Raises (ulong, which a counter cannot fill),
  // "b_counters" with Doors only.
  std::unique_ptr<Service> Make() {
    // The files are listed b first, but the sender sends them in identifier order, so sent[0] is
    // a_counters.
    return NewService(connection, metrics.Facade,
                      {EnumerationFile("b_counters", {{"Doors", "uint"}}),
                       EnumerationFile("a_counters", {{"Doors", "uint"}, {"Raises", "ulong"}})},
                      "8123");
  }

  // The "counters" list from a message's body map.
  std::vector<proton::value> Counters(const proton::message& m) {
    return proton::get<std::vector<proton::value>>(BodyMap(m).at("counters"));
  }

  amqp::testing::FakeConnection connection;
  log::Capture capture{log::Level::Debug};
};

TEST_F(CountersTest, SendsOneMessagePerFileWithFrameAndCounterValues) {
  auto service = Make();
  // creation_time keeps whole milliseconds only, so the check below allows the created time to
  // fall up to 1 ms before this.
  const auto before = std::chrono::system_clock::now();
  // "Other" matches no field and is ignored; "Raises" is 7 but its ulong field cannot take a
  // counter.
  ASSERT_OK(HandleCounters(*service, {{"Doors", 42}, {"Raises", 7}, {"Other", 1}}));

  auto sent = connection.SentMessages();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& s : sent) {
    ExpectShoreSend(s, "xel-plo-dorn-counters",
                    {.Address = kAddress, .TTL = 3h, .Designation = 8123, .Sequence = 1});
    const proton::message& m = s.Message;
    auto body = BodyMap(m);
    EXPECT_EQ(body.size(), 3u);
    const auto created = std::chrono::system_clock::time_point(
        std::chrono::milliseconds(m.creation_time().milliseconds()));
    EXPECT_GE(created + 1ms, before);
    EXPECT_EQ(proton::get<std::string>(body.at("created")),
              enumeration::FormatCreatedTime(created));
  }
  // In identifier order; the counter travels unchanged as a uint, the ulong field is null.
  EXPECT_EQ(proton::get<std::string>(BodyMap(sent[0].Message).at("enumeration")), "a_counters");
  auto a = Counters(sent[0].Message);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].type(), proton::UINT);
  EXPECT_EQ(proton::get<uint32_t>(a[0]), 42u);
  // The ulong field is null, and the partial-conversion warning is logged once, for a_counters
  // only.
  EXPECT_EQ(a[1].type(), proton::NULL_TYPE);
  EXPECT_EQ(capture.Count("failed to convert some counters to AMQP payload, sending the rest"), 1u);
  EXPECT_EQ(proton::get<std::string>(BodyMap(sent[1].Message).at("enumeration")), "b_counters");
  // The logged count includes the null field: a_counters reports 2, b_counters 1.
  EXPECT_EQ(capture.Count("sent 2 counters for enumeration a_counters"), 1u);
  EXPECT_EQ(capture.Count("sent 1 counters for enumeration b_counters"), 1u);
}

TEST_F(CountersTest, EmptyCountersSendNothingAndSucceed) {
  auto service = Make();
  EXPECT_OK(HandleCounters(*service, {}));
  EXPECT_EQ(connection.Attempts(), 0u);
  EXPECT_EQ(capture.Count("empty counters message ignored for amqp"), 1u);
  EXPECT_EQ(metrics.SentCount(kAddress, "counters", "sent_nok"), 0);
}

TEST_F(CountersTest, MissingCountersAreNullAndAFileWithNoneConvertedIsNotSent) {
  auto service = NewService(connection, metrics.Facade,
                            {EnumerationFile("a_counters", {{"Raises", "ulong"}})}, "8123");
  // The file's only field fails to convert, so every counter failed: the file is refused with the
  // "all" text and nothing is tried.
  Error err = HandleCounters(*service, {{"Raises", 3}});
  EXPECT_THAT(err.Message(), HasSubstr("failed to convert all counters to AMQP payload: "));
  EXPECT_EQ(connection.Attempts(), 0u);

  // A fresh service: "Unrelated" fills no field, yet missing counters become null without error,
  // so both files are still sent.
  ASSERT_OK(HandleCounters(*Make(), {{"Unrelated", 3}}));
  auto sent = connection.SentMessages();
  ASSERT_EQ(sent.size(), 2u);  // all null but without error: still sent
  // sent[1] is b_counters, whose only field "Doors" had no value.
  EXPECT_EQ(Counters(sent[1].Message).at(0).type(), proton::NULL_TYPE);
}

// Fails the first send it is given, accepts the others.
class FailFirstSend : public amqp::testing::FakeConnection {
 public:
  Error SendWithOpts(const Context& ctx, std::string_view name, std::string_view address,
                     proton::message message, std::optional<amqp::SenderOptions> options) override {
    // exchange returns the previous value, so only the very first call sees false and fails;
    // atomic because sends may run on executor threads.
    if (!failed_.exchange(true)) return amqp::testing::SendFailure(amqp::ErrAMQPError);
    return FakeConnection::SendWithOpts(ctx, name, address, std::move(message), std::move(options));
  }

 private:
  std::atomic<bool> failed_{false};
};

TEST_F(CountersTest, AFailedFileKeepsItsSequenceNumberAndTheOthersAreStillSent) {
  FailFirstSend failFirst;
  auto service = NewService(failFirst, metrics.Facade,
                            {EnumerationFile("a_counters", {{"Doors", "uint"}}),
                             EnumerationFile("b_counters", {{"Doors", "uint"}})},
                            "8123");

  // a_counters comes first in identifier order and takes the failure; b_counters still goes out.
  Error err = HandleCounters(*service, {{"Doors", 1}});
  // The send failure is wrapped in amqp::ErrSend and still matches the connection's own error.
  EXPECT_THAT(err, IsError(amqp::ErrSend));
  EXPECT_THAT(err, IsError(amqp::ErrAMQPError));
  EXPECT_EQ(capture.Count("Failed to send counters for enumeration file 'a_counters' via amqp"),
            1u);
  auto sent = failFirst.SentMessages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(proton::get<std::string>(BodyMap(sent[0].Message).at("enumeration")), "b_counters");
  EXPECT_EQ(metrics.SentCount(kAddress, "counters", "sent_nok"), 1);
  EXPECT_EQ(metrics.SentCount(kAddress, "counters", "sent_ok"), 1);

  ASSERT_OK(HandleCounters(*service, {{"Doors", 2}}));
  sent = failFirst.SentMessages();
  ASSERT_EQ(sent.size(), 3u);
  // a_counters' retry still carries 1, while b_counters has moved on to 2 after its earlier
  // success.
  EXPECT_EQ(Sequence(sent[1].Message), 1);  // a_counters: the failed attempt used up no number
  EXPECT_EQ(Sequence(sent[2].Message), 2);  // b_counters
}

TEST_F(CountersTest, ConnectionFailuresOfEveryFileAreJoined) {
  auto service = Make();
  // Every send now fails with ErrNoConnection.
  connection.SetOperational(amqp::ErrNoConnection);
  Error err = HandleCounters(*service, {{"Doors", 1}});
  EXPECT_THAT(err, IsError(amqp::ErrNoConnection));
  // Two files, two identical errors, joined with a newline.
  EXPECT_EQ(err.Message(), fmt::format("{}\n{}", amqp::ErrNoConnection, amqp::ErrNoConnection));
}

}  // namespace
}  // namespace plo::counters
