// The connection against a small in-process Proton peer whose behaviour each message chooses:
// link options on the wire, the container id, the sender cache, time-outs and their limit,
// cancellation, rejection, a dropped connection and recovery, concurrency, Close with sends in
// flight.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>

#include "lib/amqp/amqp_connection.h"
#include "lib/base/testing/error_matchers.h"
#include "lib/logging/testing/capture.h"
#include "test/integration/amqp/peers.h"
#include "test/integration/amqp/support.h"

namespace plo::amqp {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testpeers::Eventually;
using testpeers::Text;

class PeerTest : public ::testing::Test {
 protected:
  std::shared_ptr<AMQPConnection> Connect(Config config = {}) {
    if (config.Url.empty()) config.Url = peer_.Url();
    auto conn = NewAMQPConnection(Context::Background(), wg_, config);
    EXPECT_OK(conn);
    if (!conn) return nullptr;
    EXPECT_OK((*conn)->IsOperational()) << "not connected to the peer";
    return *conn;
  }
  void TearDown() override { EXPECT_TRUE(wg_.WaitFor(10s)) << "reconnection task still running"; }

  log::Capture capture_;
  testpeers::Peer peer_;
  WaitGroup wg_;
};

SenderOptions Durable(std::string name) {
  return SenderOptions{
      std::move(name), TerminusDurability::UnsettledState, TerminusDurability::UnsettledState, {}};
}

TEST_F(PeerTest, SenderLinkCarriesNameDurabilityAndTopicCapability) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  const std::string events = "pubsub/kova/toshore/1234/plo/events.v1";
  EXPECT_OK(conn->SendWithOpts(Context::Background(), "xel-plo-dorn-events", events, Text("e"),
                               Durable("xel-plo-dorn-events")));
  EXPECT_OK(
      conn->SendWithOpts(Context::Background(), "plain", "queue/plain", Text("p"), std::nullopt));
  auto links = peer_.Links();
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].Name, "xel-plo-dorn-events");
  EXPECT_EQ(links[0].Address, events);
  EXPECT_THAT(links[0].Capabilities, ElementsAre("topic"));
  EXPECT_THAT(links[0].AttachFrame, HasSubstr("source=@source(40) [durable=0x2"));
  EXPECT_EQ(links[0].TargetDurability, 2);
  EXPECT_EQ(links[1].Address, "queue/plain");
  EXPECT_THAT(links[1].Capabilities, IsEmpty());
  EXPECT_THAT(links[1].AttachFrame, HasSubstr("source=@source(40) [durable=0x0"));
  EXPECT_EQ(links[1].TargetDurability, 0);
  EXPECT_OK(conn->Close());
}

TEST_F(PeerTest, IdentifierIsTheContainerId) {
  Config config;
  config.Identifier = "plo_dorn-1234";
  auto named = Connect(config);
  auto unnamed = Connect();
  ASSERT_TRUE(named && unnamed);
  auto ids = peer_.ContainerIds();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], "plo_dorn-1234");
  EXPECT_FALSE(ids[1].empty());
  EXPECT_NE(ids[1], "plo_dorn-1234");
  EXPECT_OK(named->Close());
  EXPECT_OK(unnamed->Close());
}

TEST_F(PeerTest, SendsUnderOneNameUseTheFirstLinkWhateverAddressTheyGive) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  EXPECT_OK(conn->SendWithOpts(Context::Background(), "shared", "first/address", Text("1"),
                               std::nullopt));
  EXPECT_OK(conn->SendWithOpts(Context::Background(), "shared", "second/address", Text("2"),
                               Durable("other-link")));
  ASSERT_EQ(peer_.Links().size(), 1u);
  auto received = peer_.Messages();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].Address, "first/address");
  EXPECT_EQ(received[1].Address, "first/address");
  EXPECT_OK(conn->Close());
}

TEST_F(PeerTest, TimeoutsBreakTheConnectionAfterTheConfiguredNumber) {
  Config config;
  config.SendTimeout = 300ms;
  config.MaxTimeoutsUntilReconnect = 3;
  auto conn = Connect(config);
  ASSERT_TRUE(conn);
  auto send = [&](const char* subject) {
    return conn->SendWithOpts(Context::Background(), "n", "q", Text("x", subject), std::nullopt);
  };
  for (int i = 0; i < 2; ++i) {
    Error err = send("hold");
    EXPECT_THAT(err, IsError(ErrSend));
    EXPECT_THAT(err, IsError(ErrDeadlineExceeded));
    EXPECT_FALSE(Is(err, ErrMaxTimeoutsHit));
    EXPECT_EQ(err.Message(),
              "failed to send amqp message on address: send context deadline exceeded");
    EXPECT_OK(conn->IsOperational());
  }
  // A success starts the count again.
  EXPECT_OK(send("ok"));
  EXPECT_FALSE(Is(send("hold"), ErrMaxTimeoutsHit));
  EXPECT_FALSE(Is(send("hold"), ErrMaxTimeoutsHit));
  Error third = send("hold");
  EXPECT_THAT(third, IsError(ErrSend));
  EXPECT_THAT(third, IsError(ErrMaxTimeoutsHit));
  EXPECT_THAT(third, IsError(ErrDeadlineExceeded));
  EXPECT_EQ(third.Message(),
            "failed to send amqp message on address: send max timeouts hit: context deadline "
            "exceeded");
  EXPECT_EQ(conn->IsOperational(), ErrNoConnection);
  EXPECT_EQ(send("ok"), ErrNoConnection);

  // The reconnection task builds a new connection, session and link.
  ASSERT_TRUE(Eventually([&] { return !conn->IsOperational(); }));
  EXPECT_EQ(capture_.Count("session re-established"), 1u);
  EXPECT_OK(send("ok"));
  EXPECT_EQ(peer_.Connections(), 2u);
  // Every failed send gave its link up, so the send after it attached a new one: the first
  // link, one after each of the two failures before the success (the success keeps its link),
  // one after each of the next two failures, and one on the new connection.
  EXPECT_EQ(peer_.Links().size(), 6u);
  EXPECT_OK(conn->Close());
}

TEST_F(PeerTest, ZeroLimitTimeoutsNeverBreakTheConnection) {
  Config config;
  config.SendTimeout = 200ms;
  config.MaxTimeoutsUntilReconnect = 0;
  auto conn = Connect(config);
  ASSERT_TRUE(conn);
  for (int i = 0; i < 4; ++i) {
    Error err =
        conn->SendWithOpts(Context::Background(), "n", "q", Text("x", "hold"), std::nullopt);
    EXPECT_THAT(err, IsError(ErrDeadlineExceeded));
    EXPECT_FALSE(Is(err, ErrMaxTimeoutsHit));
    EXPECT_OK(conn->IsOperational());
  }
  EXPECT_OK(conn->Close());
}

TEST_F(PeerTest, CancelledCallerLeavesStateAndCountAlone) {
  Config config;
  config.SendTimeout = 300ms;
  config.MaxTimeoutsUntilReconnect = 2;
  auto conn = Connect(config);
  ASSERT_TRUE(conn);
  auto [cancelled, cancel] = Context::WithCancel(Context::Background());
  cancel();
  Error err = conn->SendWithOpts(cancelled, "n", "q", Text("x"), std::nullopt);
  EXPECT_THAT(err, IsError(ErrSend));
  EXPECT_THAT(err, IsError(ErrCanceled));
  EXPECT_FALSE(Is(err, ErrAMQPError));

  // Cancelled while waiting for the peer.
  auto [waiting, stop] = Context::WithCancel(Context::Background());
  std::jthread canceller([stop] {
    std::this_thread::sleep_for(100ms);
    stop();
  });
  err = conn->SendWithOpts(waiting, "n", "q", Text("x", "hold"), std::nullopt);
  EXPECT_THAT(err, IsError(ErrCanceled));
  EXPECT_OK(conn->IsOperational());
  // Neither counted as a time-out: one time-out is still below the limit of two.
  err = conn->SendWithOpts(Context::Background(), "n", "q", Text("x", "hold"), std::nullopt);
  EXPECT_THAT(err, IsError(ErrDeadlineExceeded));
  EXPECT_FALSE(Is(err, ErrMaxTimeoutsHit));
  EXPECT_OK(conn->IsOperational());
  EXPECT_OK(conn->Close());
}

TEST_F(PeerTest, RejectedMessageBreaksTheConnectionUntilTheNextReconnect) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  Error err =
      conn->SendWithOpts(Context::Background(), "n", "q", Text("x", "reject"), std::nullopt);
  EXPECT_THAT(err, IsError(ErrSend));
  EXPECT_THAT(err, IsError(ErrAMQPError));
  EXPECT_EQ(err.Message(),
            "failed to send amqp message on address: send amqp error detected: message rejected "
            "by peer");
  EXPECT_EQ(conn->IsOperational(), ErrNoConnection);
  ASSERT_TRUE(Eventually([&] { return !conn->IsOperational(); }));
  EXPECT_OK(conn->SendWithOpts(Context::Background(), "n", "q", Text("x"), std::nullopt));
  EXPECT_OK(conn->Close());
}

TEST_F(PeerTest, DroppedConnectionFailsOnceThenNoConnectionThenRecovers) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  EXPECT_OK(conn->SendWithOpts(Context::Background(), "n", "q", Text("before"), std::nullopt));
  Error err = conn->SendWithOpts(Context::Background(), "n", "q", Text("x", "drop"), std::nullopt);
  EXPECT_THAT(err, IsError(ErrSend));
  EXPECT_THAT(err, IsError(ErrAMQPError));
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("amqp:connection:forced: dropped by peer"));
  EXPECT_EQ(conn->SendWithOpts(Context::Background(), "n", "q", Text("x"), std::nullopt),
            ErrNoConnection);
  ASSERT_TRUE(Eventually([&] { return !conn->IsOperational(); }));
  EXPECT_OK(conn->SendWithOpts(Context::Background(), "n", "q", Text("after"), std::nullopt));
  EXPECT_EQ(peer_.Connections(), 2u);
  EXPECT_EQ(peer_.Links().size(), 2u) << "a fresh link on the new session";
  EXPECT_EQ(capture_.Count("reconnecting to amqp server"), 1u);
  EXPECT_OK(conn->Close());
}

TEST_F(PeerTest, RefusedLinkIsAnAMQPError) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  Error err =
      conn->SendWithOpts(Context::Background(), "n", "refuse/this", Text("x"), std::nullopt);
  EXPECT_THAT(err, IsError(ErrSend));
  EXPECT_THAT(err, IsError(ErrAMQPError));
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("amqp:not-found"));
  EXPECT_EQ(conn->IsOperational(), ErrNoConnection);
  // The peer attached before it detached, so the link was cached; the failed send gave it up, so
  // Close has no link left to close.
  EXPECT_OK(conn->Close());
}

TEST_F(PeerTest, ConcurrentSendersAllSucceed) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // Half of the threads share one name: concurrent misses of the cache are allowed.
          std::string name = t % 2 == 0 ? "shared" : "own-" + std::to_string(t);
          if (conn->SendWithOpts(Context::Background(), name, "q/" + name, Text("m"),
                                 std::nullopt)) {
            ++failures;
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(peer_.Messages().size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_OK(conn->Close());
}

// The first sends under one name, all at once, attach one link; senders that missed the cache
// meanwhile wait for it. A refused link is refused once, and every waiting sender gets its error.
TEST_F(PeerTest, SimultaneousFirstSendsUnderOneNameAttachOneLink) {
  constexpr int kSenders = 16;
  auto conn = Connect();
  ASSERT_TRUE(conn);
  const auto sendAll = [&](const std::string& name, const std::string& address) {
    std::latch start(kSenders);
    std::atomic<int> failures{0};
    std::vector<std::jthread> senders;
    for (int i = 0; i < kSenders; ++i) {
      senders.emplace_back([&] {
        start.arrive_and_wait();
        if (conn->SendWithOpts(Context::Background(), name, address, Text("m"), Durable(name))) {
          ++failures;
        }
      });
    }
    senders.clear();
    return failures.load();
  };
  EXPECT_EQ(sendAll("shared", "q/shared"), 0);
  EXPECT_EQ(peer_.Messages().size(), static_cast<size_t>(kSenders));
  EXPECT_EQ(sendAll("refused", "refuse/this"), kSenders);
  std::vector<std::string> names;
  for (const auto& link : peer_.Links()) names.push_back(link.Name);
  EXPECT_EQ(std::count(names.begin(), names.end(), "shared"), 1)
      << fmt::format("{}", fmt::join(names, " "));
  EXPECT_EQ(std::count(names.begin(), names.end(), "refused"), 1)
      << fmt::format("{}", fmt::join(names, " "));
  conn->Close().IgnoreError();  // the refused link makes the close report it
}

TEST_F(PeerTest, CloseWaitsForSendsInFlight) {
  Config config;
  config.SendTimeout = 1s;
  auto conn = Connect(config);
  ASSERT_TRUE(conn);
  ASSERT_OK(conn->SendWithOpts(Context::Background(), "n", "q", Text("warm"), std::nullopt));
  std::atomic<bool> returned{false};
  Error inFlight;
  std::jthread sender([&] {
    inFlight = conn->SendWithOpts(Context::Background(), "n", "q", Text("x", "hold"), std::nullopt);
    returned = true;
  });
  ASSERT_TRUE(Eventually([&] { return peer_.Messages().size() == 2; }));
  conn->Close().IgnoreError();  // what matters here is that Close returned
  // Close returned, so the send in flight had returned before the link was torn down.
  EXPECT_TRUE(returned.load());
  sender.join();
  EXPECT_THAT(inFlight, IsError(ErrDeadlineExceeded));
  EXPECT_EQ(conn->IsOperational(), ErrDestroyed);
}

}  // namespace
}  // namespace plo::amqp
