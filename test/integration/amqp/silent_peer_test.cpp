// Connection attempts against a peer that accepts TCP and never speaks AMQP (or a broker that
// hangs after accept): every attempt ends its transport, so the process's descriptors stay flat
// however many attempts fail.
#include <gtest/gtest.h>

#include "lib/amqp/amqp_connection.h"
#include "lib/amqp/client.h"
#include "lib/base/testing/error_matchers.h"
#include "lib/logging/testing/capture.h"
#include "test/integration/amqp/peers.h"
#include "test/integration/amqp/support.h"

namespace plo::amqp {
namespace {

using namespace std::chrono_literals;
using testpeers::Eventually;
using testpeers::OpenDescriptors;

TEST(SilentPeerTest, AbandonedDialsEndTheirTransports) {
  constexpr size_t kAttempts = 60;
  testpeers::SilentListener listener;
  client::Engine engine;
  const size_t baseline = OpenDescriptors();
  for (size_t i = 0; i < kAttempts; ++i) {
    // Given up before the dial begins, while it connects, or while it waits for the peer.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), (i % 4) * 10ms);
    EXPECT_FALSE(engine.Dial(ctx, listener.Url(), proton::connection_options()));
  }
  ASSERT_TRUE(Eventually([&] { return listener.Accepted() >= kAttempts / 2; }))
      << listener.Accepted() << " of " << kAttempts << " attempts reached the listener";
  // Both ends of every attempt are closed: none waits for an answer that never comes.
  EXPECT_TRUE(Eventually([&] { return listener.Open() == 0; }))
      << listener.Open() << " attempts still open";
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= baseline; }))
      << OpenDescriptors() << " descriptors open, " << baseline << " before the attempts";
}

TEST(SilentPeerTest, ReconnectionAttemptsKeepDescriptorsFlat) {
  log::Capture capture;  // the failed attempts are logged; keep them off the test's output
  testpeers::SilentListener listener;
  WaitGroup wg;
  Config config;
  config.Url = listener.Url();
  auto conn = NewAMQPConnection(Context::Background(), wg, config);
  ASSERT_OK(conn);
  EXPECT_EQ((*conn)->IsOperational(), ErrNoConnection);

  // The first attempt (construction) has given up; the reconnection task makes the next ones.
  ASSERT_TRUE(Eventually([&] { return listener.Accepted() >= 2; }, 30s));
  EXPECT_TRUE(Eventually([&] { return listener.Open() <= 1; }));
  const size_t afterTwo = OpenDescriptors();
  ASSERT_TRUE(Eventually([&] { return listener.Accepted() >= 4; }, 30s));
  // At most the attempt in progress holds a socket on either side.
  EXPECT_TRUE(Eventually([&] { return listener.Open() <= 1; }))
      << listener.Open() << " attempts still open";
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= afterTwo; }))
      << OpenDescriptors() << " descriptors open, " << afterTwo << " after two attempts";

  EXPECT_OK((*conn)->Close());
  EXPECT_TRUE(wg.WaitFor(10s));
  EXPECT_TRUE(Eventually([&] { return listener.Open() == 0; }));
}

}  // namespace
}  // namespace plo::amqp
