/*
 * Tests the configurations service against a fake AMQP connection: the frame and body of a sent
 * message, the refusal of one file whose items fail to convert, and empty input. Each test builds
 * a service with NewService over hand-made enumeration files and drives it through the
 * HandleConfigurations wrapper below. It then inspects the connection's sent messages, the
 * captured log lines and the sent counters in the test metrics. The fixture's connection, metrics
 * and capture live for the whole test, so sequence numbers and counts build up across calls within
 * one test.
 */
#include "internal/configurations/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/shore/testing/frame.h"
#include "internal/shore/testing/messages.h"
#include "lib/amqp/testing/fake_connection.h"
#include "lib/base/testing/error_matchers.h"
#include "lib/base/testing/thread_executor.h"
#include "lib/logging/testing/capture.h"
#include "lib/metrics/testing/test_metrics.h"

namespace plo::configurations {
namespace {

// The service's outcome for the data.
Error HandleConfigurations(Service& service, const ConfigurationData& data) {
  // AwaitOutcome gives the service an executor and a done callback and returns the Error that done
  // receives, so every send has finished before the test looks at the connection.
  return plo::testing::AwaitOutcome([&](Executor& executor, auto done) {
    service.HandleConfigurations(executor, data, std::move(done));
  });
}

using shore::testing::BodyMap;
using shore::testing::EnumerationFile;
using shore::testing::ExpectShoreSend;
using shore::testing::Sequence;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The measurements address for rolling stock number 8123, which every test here passes to
// NewService.
constexpr std::string_view kAddress = "pubsub/kova/toshore/8123/plo/measurements.v1";

// Only "Name" and "RBC_ID" are fields of the files used below; the other two items match no field,
// so they add nothing to any body (the first test sees 2 values from 4 items).
ConfigurationData Data() {
  return {{"Name", amqp::Value("ETCS-OBU")},
          {"RBC_ID", amqp::Value(uint32_t{4711})},
          {"issuing_KMC", amqp::Value(uint32_t{0})},
          {"Issuer", amqp::Value("")}};
}

class ConfigurationsTest : public ::testing::Test {
 protected:
  metrics::testing::TestMetrics metrics;

  amqp::testing::FakeConnection connection;
  // Captures from Debug level up, so the service's "sent" and "ignored" lines can be counted.
  log::Capture capture{log::Level::Debug};
};

// One file with two fields, so the four-item data yields one message whose measurements list holds
// 2 values, in the file's field order.
TEST_F(ConfigurationsTest, SendsOnTheMeasurementsLinkInTheMeasurementLayout) {
  auto service = NewService(
      connection, metrics.Facade,
      {EnumerationFile("dorn_configurations", {{"Name", "string"}, {"RBC_ID", "uint"}})}, "8123");
  ASSERT_OK(HandleConfigurations(*service, Data()));
  auto sent = connection.SentMessages();
  ASSERT_EQ(sent.size(), 1u);
  // Link name, 72 hours to live, designation 8123 taken from the rolling stock number, and
  // sequence 1 for the first message on this link.
  ExpectShoreSend(sent[0], "xel-plo-dorn-measurements",
                  {.Address = kAddress, .TTL = 72h, .Designation = 8123, .Sequence = 1});
  auto body = BodyMap(sent[0].Message);
  EXPECT_EQ(body.size(), 3u);
  EXPECT_EQ(proton::get<std::string>(body.at("enumeration")), "dorn_configurations");
  auto values = proton::get<std::vector<proton::value>>(body.at("measurements"));
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].type(), proton::STRING);
  EXPECT_EQ(proton::get<std::string>(values[0]), "ETCS-OBU");
  EXPECT_EQ(values[1].type(), proton::UINT);
  EXPECT_EQ(proton::get<uint32_t>(values[1]), 4711u);
  EXPECT_EQ(capture.Count("sent 2 configurations for enumeration dorn_configurations"), 1u);

  // The same service numbers its next message 2: the sequence count is kept in the service between
  // calls.
  ASSERT_OK(HandleConfigurations(*service, Data()));
  EXPECT_EQ(Sequence(connection.SentMessages().at(1).Message), 2);
}

TEST_F(ConfigurationsTest, AnyItemThatFailsToConvertStopsThatFileOnly) {
  // RBC_ID as a string cannot carry the number: that file is refused, the other goes out.
  auto service =
      NewService(connection, metrics.Facade,
                 {EnumerationFile("bad_configurations", {{"Name", "string"}, {"RBC_ID", "string"}}),
                  EnumerationFile("good_configurations", {{"Name", "string"}})},
                 "8123");
  // The bad file fails while converting, before any send, so the joined error carries the
  // conversion text and not amqp::ErrSend.
  Error err = HandleConfigurations(*service, Data());
  EXPECT_THAT(err.Message(), HasSubstr("failed to convert configurations to AMQP payload: "));
  EXPECT_THAT(err, ::testing::Not(IsError(amqp::ErrSend)));
  // The refused file counts once as sent_nok on the measurements address, even though nothing was
  // sent for it.
  EXPECT_EQ(metrics.SentCount(kAddress, "configurations", "sent_nok"), 1);
  EXPECT_EQ(
      capture.Count("Failed to send configurations for enumeration file 'bad_configurations' via "
                    "amqp"),
      1u);
  // Only the good file reaches the connection; the bad one does not stop it.
  auto sent = connection.SentMessages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(proton::get<std::string>(BodyMap(sent[0].Message).at("enumeration")),
            "good_configurations");
}

TEST_F(ConfigurationsTest, EmptyDataSendsNothing) {
  auto service = NewService(connection, metrics.Facade,
                            {EnumerationFile("dorn_configurations", {{"Name", "string"}})}, "8123");
  EXPECT_OK(HandleConfigurations(*service, {}));
  // Attempts counts tries, not successes, so 0 shows that no send was started at all.
  EXPECT_EQ(connection.Attempts(), 0u);
  EXPECT_EQ(capture.Count("empty configuration message ignored for amqp"), 1u);
}

}  // namespace
}  // namespace plo::configurations
