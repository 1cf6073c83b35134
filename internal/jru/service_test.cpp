/*
 * Tests BuildDataWiper on its own and HandleJru end to end against a fake AMQP connection,
 * debug-level captured logs and test metrics. Each case works on a copy of two 4-byte messages.
 * Their 11-bit length fields after the first byte take bytes 0x00 and the top three bits of 0x9F
 * or 0x80, giving 0b00000000100, that is 4.
 */
#include "internal/jru/service.h"

#include <gtest/gtest.h>

#include "internal/shore/testing/frame.h"
#include "internal/shore/testing/messages.h"
#include "lib/amqp/testing/fake_connection.h"
#include "lib/base/testing/error_matchers.h"
#include "lib/base/testing/thread_executor.h"
#include "lib/logging/testing/capture.h"
#include "lib/metrics/testing/test_metrics.h"

namespace plo::jru {
namespace {

// The service's outcome for the data.
Error HandleJru(Service& service, std::span<uint8_t> data) {
  // The outcome arrives through done; AwaitOutcome hands it back as the return value, so a test
  // checks the connection only after the outcome is known.
  return plo::testing::AwaitOutcome(
      [&](Executor& executor, auto done) { service.HandleJru(executor, data, std::move(done)); });
}

using shore::testing::BodyList;
using shore::testing::ExpectShoreSend;
using shore::testing::Sequence;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr std::string_view kAddress = "pubsub/kova/toshore/8123/jru-data.v1";

// Two 4-byte JRU messages (length field 4).
const Bytes kTwoMessages = {0x2A, 0x00, 0x9F, 0xFF, 0x2B, 0x00, 0x80, 0x77};

config::JRUConfig Sensitive(std::map<std::string, config::SensitiveDataConfig> entries) {
  config::JRUConfig jru;
  jru.SensitiveData = std::move(entries);
  return jru;
}

class JRUTest : public ::testing::Test {
 protected:
  metrics::testing::TestMetrics metrics;

  // The binary of the one sent message.
  Bytes SentBytes(size_t i = 0) {
    auto list = BodyList(connection.SentMessages().at(i).Message);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(list.at(0).type(), proton::BINARY);
    auto binary = proton::get<proton::binary>(list.at(0));
    return Bytes(binary.begin(), binary.end());
  }

  amqp::testing::FakeConnection connection;
  log::Capture capture{log::Level::Debug};
};

// Bits are numbered per message from the most significant bit of its first byte. "Across bytes 1
// and 2" covers bits 12 to 19, turning 0x9F into 0x0F and 0x80 into 0x00. Entry b starts at bit 30
// and clears the two lowest bits of byte 3, turning 0xFF into 0xFC and 0x77 into 0x74.
TEST_F(JRUTest, BuildsOneRangePerConfiguredEntry) {
  struct Case {
    std::string name;
    config::JRUConfig jru;
    Bytes want;
  };
  const std::vector<Case> cases = {
      {"byte 3",
       Sensitive({{"id", {.ByteOffset = 3, .BitOffset = 0, .SizeInBits = 8}}}),
       {0x2A, 0x00, 0x9F, 0x00, 0x2B, 0x00, 0x80, 0x00}},
      {"across bytes 1 and 2",
       Sensitive({{"x", {.ByteOffset = 1, .BitOffset = 4, .SizeInBits = 8}}}),
       {0x2A, 0x00, 0x0F, 0xFF, 0x2B, 0x00, 0x00, 0x77}},
      {"size 0", Sensitive({{"x", {.ByteOffset = 3, .BitOffset = 0, .SizeInBits = 0}}}),
       kTwoMessages},
      {"none", Sensitive({}), kTwoMessages},
      {"two entries",
       Sensitive({{"a", {.ByteOffset = 0, .BitOffset = 0, .SizeInBits = 4}},
                  {"b", {.ByteOffset = 3, .BitOffset = 6, .SizeInBits = 2}}}),
       {0x0A, 0x00, 0x9F, 0xFC, 0x0B, 0x00, 0x80, 0x74}},
  };
  for (const Case& c : cases) {
    Bytes data = kTwoMessages;
    EXPECT_OK(BuildDataWiper(c.jru).Wipe(data)) << c.name;
    EXPECT_EQ(data, c.want) << c.name;
  }
  // A start past 2^64 bits lies beyond any data instead of wrapping round to bit 0.
  Bytes data = kTwoMessages;
  // ByteOffset 2^61 makes the start saturate, so the wipe reports ErrInvalidRange and leaves every
  // byte as it was.
  EXPECT_THAT(
      BuildDataWiper(Sensitive({{"huge", {.ByteOffset = uint64_t{1} << 61, .SizeInBits = 8}}}))
          .Wipe(data),
      IsError(bitwipe::ErrInvalidRange));
  EXPECT_EQ(data, kTwoMessages);
}

TEST_F(JRUTest, SendsTheWipedDataAsOneBinary) {
  auto wiper = BuildDataWiper(Sensitive({{"id", {.ByteOffset = 3, .SizeInBits = 8}}}));
  auto service = NewService(connection, metrics.Facade, wiper, "8123");
  Bytes data = kTwoMessages;
  ASSERT_OK(HandleJru(*service, data));
  Bytes empty;
  // An empty buffer holds no message, so the wipe succeeds and an empty binary is sent with the
  // next number.
  ASSERT_OK(HandleJru(*service, empty));

  auto sent = connection.SentMessages();
  ASSERT_EQ(sent.size(), 2u);
  ExpectShoreSend(sent[0], "plo-dorn-jru-data",
                  {.Address = kAddress, .TTL = 72h, .Designation = 8123, .Sequence = 1});
  EXPECT_EQ(SentBytes(0), (Bytes{0x2A, 0x00, 0x9F, 0x00, 0x2B, 0x00, 0x80, 0x00}));
  EXPECT_EQ(Sequence(sent[1].Message), 2);
  EXPECT_EQ(SentBytes(1), Bytes{});  // empty data is sent as an empty binary
  EXPECT_EQ(capture.Count(fmt::format("successfully sent message on topic {}", kAddress)), 2u);
}

TEST_F(JRUTest, DataThatCannotBeCleanedOrSentIsLoggedAndReturned) {
  auto wiper = BuildDataWiper(Sensitive({{"id", {.ByteOffset = 3, .SizeInBits = 8}}}));
  auto service = NewService(connection, metrics.Facade, wiper, "8123");
  struct Case {
    std::string name;
    Bytes data;
    Error state;
    std::string log;
    std::string text;
  };
  // "Overrun" reads 0x01 followed by 0b100 as length 12 in 4 bytes of data. "Stray bytes" leaves
  // two bytes after a 4-byte message, too few to hold a length field. "Length 0" is rejected at
  // offset 0.
  const std::vector<Case> cases = {
      {"overrun",
       {0x2A, 0x01, 0x80, 0xFF},
       {},
       "failed to clean sensitive data from jru payload",
       "tarnwipe: invalid range: end 12 exceeds data length 4"},
      {"stray bytes",
       {0x2A, 0x00, 0x80, 0xFF, 0x01, 0x02},
       {},
       "failed to clean sensitive data from jru payload",
       "tarnwipe: invalid range"},
      {"length 0",
       {0x2A, 0x00, 0x00, 0xFF},
       {},
       "failed to clean sensitive data from jru payload",
       "tarnwipe: invalid range: length 0 at offset 0"},
      {"no connection", kTwoMessages, amqp::ErrNoConnection,
       "failed to send amqp message for jru data", "no connection established with AMQP server"},
  };
  for (const Case& c : cases) {
    // An empty Error keeps the fake connection operational; ErrNoConnection makes the send fail.
    connection.SetOperational(c.state);
    capture.Clear();
    // Read per case, so each failure must add exactly one sent_nok.
    const double nok = metrics.SentCount(kAddress, "jru", "sent_nok");
    Bytes data = c.data;
    Error err = HandleJru(*service, data);
    EXPECT_EQ(err.Message(), c.text) << c.name;
    EXPECT_EQ(capture.Count(c.log), 1u) << c.name;
    EXPECT_EQ(capture.Entries().back().Level, log::Level::Error) << c.name;
    EXPECT_EQ(metrics.SentCount(kAddress, "jru", "sent_nok"), nok + 1) << c.name;
  }
  // The first successful send still carries 1: neither the rejected data nor the failed send used
  // up a number.
  connection.SetOperational({});
  Bytes data = kTwoMessages;
  ASSERT_OK(HandleJru(*service, data));
  ASSERT_EQ(connection.SentMessages().size(), 1u);
  EXPECT_EQ(Sequence(connection.SentMessages()[0].Message), 1);
}

}  // namespace
}  // namespace plo::jru
