/*
 * Tests Service::SendMeasurements and its send task against a fake AMQP connection, a Store filled
 * by each test, captured logs and test metrics. Make builds a service for rolling stock 8123 with
 * two enumeration files that both list Speed with different types, so tests can show per-file
 * typing and numbering. Cases cover the frame and body, null values, partial and total conversion
 * failure, and stale, empty or unknown sources. They also check which outcome metric each path
 * records.
 */
#include "internal/measurements/sending.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <proton/codec/map.hpp>
#include <proton/codec/vector.hpp>
#include <proton/scalar.hpp>
#include <proton/timestamp.hpp>
#include <proton/value.hpp>

#include "internal/measurements/service.h"
#include "internal/shore/testing/frame.h"
#include "internal/shore/testing/messages.h"
#include "lib/amqp/testing/fake_connection.h"
#include "lib/base/testing/error_matchers.h"
#include "lib/base/waitgroup.h"
#include "lib/enumeration/builders.h"
#include "lib/logging/testing/capture.h"
#include "lib/metrics/metrics.h"
#include "lib/metrics/testing/test_metrics.h"

namespace plo::measurements {
namespace {

using shore::testing::BodyMap;
using shore::testing::EnumerationFile;
using shore::testing::ExpectShoreSend;
using shore::testing::Sequence;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class SendingTest : public ::testing::Test {
 protected:
  metrics::testing::TestMetrics metrics;

  // The amqp_messages_total sample of the measurements address with this outcome, or 0.
  double SentCount(std::string_view outcome) const {
    // Samples are labelled by address, message type and outcome; the address is the one built for
    // rolling stock 8123.
    return metrics.SentCount(GetMeasurementsAddress("8123"), "measurements", outcome);
  }

  // Expiry defaults to an hour, so data just stored counts as fresh; an expiry of 0ns makes any
  // stored data stale.
  std::unique_ptr<Service> Make(std::chrono::nanoseconds expiry = 1h) {
    std::vector<enumeration::EnumerationV1> files;
    // The order of a file's entries sets the order of its values: Speed, then Doors.
    files.push_back(EnumerationFile("dorn_measurements", {{"Speed", "float"}, {"Doors", "ubyte"}}));
    files.push_back(EnumerationFile("dorn_other", {{"Speed", "double"}}));
    return NewService(connection, metrics.Facade, std::move(files), {}, store, "8123", expiry);
  }

  amqp::testing::FakeConnection connection;
  Store store;
  log::Capture capture{log::Level::Debug};
};

TEST_F(SendingTest, SendsTheFileWithFramePropertiesAndTypedValues) {
  auto service = Make();
  store.Add("Speed", "12.5", true);
  store.Add("Doors", "3", true);
  const auto before = std::chrono::system_clock::now();
  ASSERT_OK(service->SendMeasurements(Context::Background(), "dorn_measurements"));

  auto sent = connection.SentMessages();
  ASSERT_EQ(sent.size(), 1u);
  ExpectShoreSend(sent[0], "xel-plo-dorn-measurements",
                  {.Address = "pubsub/kova/toshore/8123/plo/measurements.v1",
                   .TTL = 72h,
                   .Designation = 8123,
                   .Sequence = 1});

  const proton::message& m = sent[0].Message;

  auto body = BodyMap(m);
  // The body is a map holding the enumeration identifier, the created time as text and the
  // measurement list.
  EXPECT_EQ(proton::get<std::string>(body.at("enumeration")), "dorn_measurements");
  // "created" and the creation time are the same instant.
  const auto created = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(m.creation_time().milliseconds()));
  // The creation time keeps whole milliseconds only, so 1ms is added before comparing it with
  // before.
  EXPECT_GE(created + 1ms, before);
  EXPECT_EQ(proton::get<std::string>(body.at("created")), enumeration::FormatCreatedTime(created));
  auto values = proton::get<std::vector<proton::value>>(body.at("measurements"));
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].type(), proton::FLOAT);
  EXPECT_EQ(proton::get<float>(values[0]), 12.5f);
  EXPECT_EQ(values[1].type(), proton::UBYTE);
  EXPECT_EQ(proton::get<uint8_t>(values[1]), 3);
  // The log line counts the values in the message, here 2.
  EXPECT_EQ(capture.Count("sent 2 measurements for enumeration dorn_measurements"), 1u);
}

TEST_F(SendingTest, SequenceAdvancesPerFileOnlyAfterASuccessfulSend) {
  auto service = Make();
  store.Add("Speed", "1", true);
  auto sequenceOfLast = [&] { return Sequence(connection.SentMessages().back().Message); };
  ASSERT_OK(service->SendMeasurements(Context::Background(), "dorn_measurements"));
  EXPECT_EQ(sequenceOfLast(), 1);

  EXPECT_EQ(SentCount("sent_ok"), 1);
  // Every send fails from here until FailSendsWith is given an empty Error.
  connection.FailSendsWith(Error::Wrap(amqp::ErrAMQPError, "send failed"));
  EXPECT_THAT(service->SendMeasurements(Context::Background(), "dorn_measurements"),
              IsError(amqp::ErrAMQPError));
  EXPECT_EQ(SentCount("sent_nok"), 1);
  connection.FailSendsWith({});

  ASSERT_OK(service->SendMeasurements(Context::Background(), "dorn_measurements"));
  EXPECT_EQ(sequenceOfLast(), 2);  // the failed attempt did not use up a number
  ASSERT_OK(service->SendMeasurements(Context::Background(), "dorn_other"));
  EXPECT_EQ(sequenceOfLast(), 1);  // each file counts on its own
}

TEST_F(SendingTest, AbsentAndInvalidMeasurementsAreNull) {
  auto service = Make();
  store.Add("Doors", "7", false);  // stored with status false
  store.Add("Unrelated", "1", true);
  ASSERT_OK(service->SendMeasurements(Context::Background(), "dorn_measurements"));
  auto values = proton::get<std::vector<proton::value>>(
      BodyMap(connection.SentMessages().at(0).Message).at("measurements"));
  // Unrelated is in the store but in neither file, so it adds no value; only the file's two
  // entries appear, both null.
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].type(), proton::NULL_TYPE);  // Speed: not in the store
  EXPECT_EQ(values[1].type(), proton::NULL_TYPE);  // Doors: status false
  EXPECT_EQ(capture.Count("measurement 'Doors' has false status, not sending it"), 1u);
}

// Speed "fast" cannot be converted. dorn_measurements still goes out with Doors. dorn_other lists
// only Speed, so nothing is sent for it, an error is returned and one sent_nok is recorded.
TEST_F(SendingTest, PartialConversionFailureSendsTheRestTotalFailureSendsNothing) {
  auto service = Make();
  store.Add("Speed", "fast", true);
  store.Add("Doors", "3", true);
  ASSERT_OK(service->SendMeasurements(Context::Background(), "dorn_measurements"));
  EXPECT_EQ(connection.SentMessages().size(), 1u);
  EXPECT_EQ(capture.Count("failed to convert some measurements to AMQP payload, sending the rest"),
            1u);

  Error err = service->SendMeasurements(Context::Background(), "dorn_other");
  EXPECT_THAT(err.Message(), HasSubstr("failed to convert all measurements to AMQP payload: "));
  EXPECT_EQ(connection.SentMessages().size(), 1u);
  EXPECT_EQ(SentCount("sent_nok"), 1);
}

TEST_F(SendingTest, NothingIsSentFromAStaleEmptyOrUnknownSource) {
  {
    // Stale data returns no error and records neither outcome. The last log entry must start with
    // the stale message, which rfind at position 0 checks.
    auto stale = Make(0ns);
    store.Add("Speed", "1", true);
    EXPECT_OK(stale->SendMeasurements(Context::Background(), "dorn_measurements"));
    EXPECT_EQ(SentCount("sent_nok"), 0);  // stale: no metric at all
    EXPECT_EQ(SentCount("sent_ok"), 0);
    EXPECT_EQ(capture.Entries().back().Message.rfind(
                  "not sending measurements to AMQP due to stale data, last measurements were "
                  "received at ",
                  0),
              0u);
  }
  {
    Store empty;
    auto service = NewService(connection, metrics.Facade,
                              {EnumerationFile("dorn_measurements", {{"Speed", "float"}})}, {},
                              empty, "8123", 1h);
    // A known file with an empty store returns no error yet records sent_nok, as the attempt is
    // counted before the empty check.
    EXPECT_OK(service->SendMeasurements(Context::Background(), "dorn_measurements"));
    EXPECT_EQ(SentCount("sent_nok"), 1);
    EXPECT_EQ(capture.Count("store is still empty, not sending measurement message."), 1u);

    // An unknown file fails even with an empty store, and the error lists the files the service
    // knows.
    Error err = service->SendMeasurements(Context::Background(), "missing");
    EXPECT_EQ(err.Message(),
              "tried to send measurements for enumeration file 'missing' but couldn't find it in "
              "this service: map[dorn_measurements:{dorn_measurements 1}]");
    EXPECT_EQ(SentCount("sent_nok"), 2);
  }
  EXPECT_TRUE(connection.SentMessages().empty());
}

// Staleness counts from the snapshot's arrival: a TCMS clock a year ahead cannot keep stale data
// going out, and one a year behind does not hold fresh data back.
TEST_F(SendingTest, StalenessCountsFromTheArrivalWhateverTimeTCMSStamped) {
  // stampedFromNow shifts the time the snapshot says it was taken, relative to now.
  struct Case {
    std::string name;
    std::chrono::nanoseconds expiry;
    std::chrono::system_clock::duration stampedFromNow;
    size_t sent;
  };
  constexpr auto kYear = std::chrono::hours(24 * 365);
  const std::vector<Case> cases = {
      {"a year ahead, expiry passed", 0ns, kYear, 0},
      {"a year behind, just arrived", 1h, -kYear, 1},
      {"a year ahead, just arrived", 1h, kYear, 1},
  };
  for (const Case& c : cases) {
    // Each case sends on its own fake connection, so its count starts at zero; the store is shared
    // across cases.
    amqp::testing::FakeConnection own;
    auto service = NewService(own, metrics.Facade,
                              {EnumerationFile("dorn_measurements", {{"Speed", "float"}})}, {},
                              store, "8123", c.expiry);
    store.Add("Speed", "1", true);
    store.ReceivedNewMeasurement(std::chrono::system_clock::now() + c.stampedFromNow);
    EXPECT_OK(service->SendMeasurements(Context::Background(), "dorn_measurements")) << c.name;
    EXPECT_EQ(own.SentMessages().size(), c.sent) << c.name;
  }
}

TEST_F(SendingTest, TaskRunsTheFilesSend) {
  auto service = Make();
  store.Add("Speed", "1", true);
  // The task carries only the identifier; running it sends dorn_other through the service, and
  // Stop does nothing.
  auto task = NewSendMeasurementsTask(*service, "dorn_other");
  EXPECT_OK(task->Run(Context::Background()));
  task->Stop();
  ASSERT_EQ(connection.SentMessages().size(), 1u);
  EXPECT_EQ(
      proton::get<std::string>(BodyMap(connection.SentMessages()[0].Message).at("enumeration")),
      "dorn_other");
}

}  // namespace
}  // namespace plo::measurements
