// The connection against Qpid Proton's example broker, which takes the shore addresses verbatim:
// a message built as the service builds it reaches a receiver unchanged, with and without SASL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <latch>
#include <proton/connection_options.hpp>

#include "internal/shore/testing/frame.h"
#include "lib/amqp/amqp_connection.h"
#include "lib/amqp/message_builder.h"
#include "lib/base/testing/error_matchers.h"
#include "lib/logging/testing/capture.h"
#include "test/integration/amqp/peers.h"
#include "test/integration/amqp/support.h"

namespace plo::amqp {
namespace {

using namespace std::chrono_literals;
using testpeers::BodyText;
using testpeers::Text;

// Set by the test's CMake definition: the port the fixture started the broker on.
const std::string kBrokerUrl = "amqp://127.0.0.1:" + std::string(PLO_PROTON_BROKER_PORT);

// A rolling-stock number of this run, so that queues left by other runs never interfere.
std::string Unique() { return std::to_string(::getpid()); }

// Each test gets its own log capture and wait group. TearDown gives the wait group up to 10 s, so
// every connection a test opens must have ended its background work, normally through Close,
// before the test ends.
class ProtonBrokerTest : public ::testing::Test {
 protected:
  // Callers pass only the authentication settings, because the URL is always replaced by the
  // broker's. A failed construction records a non-fatal failure and returns nullptr, which the
  // caller's ASSERT_TRUE(conn) then stops on.
  std::shared_ptr<AMQPConnection> Connect(Config config) {
    config.Url = kBrokerUrl;
    auto conn = NewAMQPConnection(Context::Background(), wg_, config);
    EXPECT_OK(conn);
    return conn ? *conn : nullptr;
  }
  void TearDown() override { EXPECT_TRUE(wg_.WaitFor(10s)); }

  log::Capture capture_;
  WaitGroup wg_;
};

TEST_F(ProtonBrokerTest, ShoreMessageArrivesOnTheShoreAddressVerbatim) {
  // The process id keeps this run's queue apart from others. The address, slashes included, is
  // used unchanged as to, subject and link target.
  const std::string address = "pubsub/kova/toshore/" + Unique() + "/plo/events.v1";
  // The receiver attaches and is confirmed ready before the connection sends, so the message has a
  // consumer to reach.
  testpeers::Receiver receiver(kBrokerUrl, address, proton::connection_options());
  ASSERT_TRUE(receiver.WaitReady()) << receiver.Failure();

  auto conn = Connect(Config{});
  ASSERT_TRUE(conn);
  ASSERT_OK(conn->IsOperational());
  Map event{{Value("Event_code"), Value(int64_t{4711})}};
  auto message = NewMessageBuilder()
                     .WithTo(address)
                     .WithSubject(address)
                     .WithTTL(std::chrono::hours(24 * 7))
                     .WithPriority(4)
                     .WithDurability(true)
                     .WithProperty("x-generated-by", "plo_dorn")
                     .WithProperty("sequence", int64_t{1})
                     .WithProperty("designation", uint16_t{1234})
                     .WithPayload(Value(event))
                     .Build();
  ASSERT_OK(message);
  // The link name matches the name passed to SendWithOpts below, and both durabilities ask for
  // UnsettledState.
  SenderOptions options{"xel-plo-dorn-events",
                        TerminusDurability::UnsettledState,
                        TerminusDurability::UnsettledState,
                        {}};
  ASSERT_OK(conn->SendWithOpts(Context::Background(), "xel-plo-dorn-events", address,
                               std::move(*message), options));

  auto got = receiver.WaitFor(1);
  ASSERT_EQ(got.size(), 1u) << receiver.Failure();
  // Checks the delivered message against what the builder set: TTL 24 × 7 = 168 hours, durable,
  // designation 1234 and sequence 1.
  shore::testing::ExpectShoreFrame(got[0], {.Address = address,
                                            .TTL = std::chrono::hours(24 * 7),
                                            .Durable = true,
                                            .Designation = 1234,
                                            .Sequence = 1});
  EXPECT_OK(conn->Close());
}

// Both sends use the sender name "xel-plo-dorn-measurements". The link attached for the first
// address is reused, so "two" also lands on first, and onSecond must stay empty.
TEST_F(ProtonBrokerTest, CachedSenderKeepsTheFirstAddress) {
  const std::string first = "pubsub/kova/toshore/" + Unique() + "/plo/measurements.v1";
  const std::string second = "pubsub/kova/toshore/" + Unique() + "/plo/counters.v1";
  testpeers::Receiver onFirst(kBrokerUrl, first, proton::connection_options());
  testpeers::Receiver onSecond(kBrokerUrl, second, proton::connection_options());
  ASSERT_TRUE(onFirst.WaitReady()) << onFirst.Failure();
  ASSERT_TRUE(onSecond.WaitReady()) << onSecond.Failure();

  auto conn = Connect(Config{});
  ASSERT_TRUE(conn);
  EXPECT_OK(conn->SendWithOpts(Context::Background(), "xel-plo-dorn-measurements", first,
                               Text("one"), std::nullopt));
  EXPECT_OK(conn->SendWithOpts(Context::Background(), "xel-plo-dorn-measurements", second,
                               Text("two"), std::nullopt));
  auto got = onFirst.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(BodyText(got[0]), "one");
  EXPECT_EQ(BodyText(got[1]), "two");
  // WaitFor returns whatever arrived before its timeout, so 500 ms bounds how long the absence on
  // the second address is checked.
  EXPECT_TRUE(onSecond.WaitFor(1, 500ms).empty());
  EXPECT_OK(conn->Close());
}

// Many first sends under one name at the same moment, as the measurement and configuration
// tasks make them after start-up: one link is attached, the other senders wait for it, every
// message arrives and the connection is never marked broken.
TEST_F(ProtonBrokerTest, SimultaneousFirstSendsOnOneNameShareOneLink) {
  constexpr int kSenders = 24;
  const std::string address = "pubsub/kova/toshore/" + Unique() + "/plo/measurements.v1";
  testpeers::Receiver receiver(kBrokerUrl, address, proton::connection_options());
  ASSERT_TRUE(receiver.WaitReady()) << receiver.Failure();
  auto conn = Connect(Config{});
  ASSERT_TRUE(conn);
  ASSERT_OK(conn->IsOperational());

  // Every thread blocks in arrive_and_wait until all 24 have arrived. The first sends then start
  // together and race for the single link under one name.
  std::latch start(kSenders);
  // Each thread writes only its own index. A successful send leaves an empty string, so 24 empty
  // strings means every send succeeded.
  std::vector<std::string> failures(kSenders);
  {
    // The jthreads join when this scope ends, so failures is complete before it is compared below.
    std::vector<std::jthread> senders;
    for (int i = 0; i < kSenders; ++i) {
      senders.emplace_back([&, i] {
        SenderOptions options{"xel-plo-dorn-measurements",
                              TerminusDurability::UnsettledState,
                              TerminusDurability::UnsettledState,
                              {}};
        start.arrive_and_wait();
        failures[i] = conn->SendWithOpts(Context::Background(), "xel-plo-dorn-measurements",
                                         address, Text(std::to_string(i)), options)
                          .Message();
      });
    }
  }
  EXPECT_EQ(failures, std::vector<std::string>(kSenders)) << "every send succeeds";
  // The connection must still be operational after the race: waiting senders must not have marked
  // it broken.
  EXPECT_OK(conn->IsOperational());
  EXPECT_EQ(receiver.WaitFor(kSenders).size(), static_cast<size_t>(kSenders));
  EXPECT_OK(conn->Close());
}

TEST_F(ProtonBrokerTest, ConnectsWithAndWithoutSaslAnonymous) {
  struct Case {
    std::string authentication, credential;
  };
  // The cases are no authentication, SASL with an empty credential, and SASL with "anonymous".
  // Each opens its own connection, sends once and closes before the next starts, all into the same
  // wait group.
  for (const Case& c : {Case{"", ""}, Case{"SASL", ""}, Case{"SASL", "anonymous"}}) {
    Config config;
    config.Authentication = c.authentication;
    config.Credential = c.credential;
    auto conn = Connect(config);
    ASSERT_TRUE(conn);
    EXPECT_OK(conn->IsOperational()) << "authentication '" << c.authentication << "'";
    EXPECT_OK(conn->SendWithOpts(Context::Background(), "n",
                                 "pubsub/kova/toshore/" + Unique() + "/jru-data.v1", Text("x"),
                                 std::nullopt));
    EXPECT_OK(conn->Close());
  }
}

}  // namespace
}  // namespace plo::amqp
