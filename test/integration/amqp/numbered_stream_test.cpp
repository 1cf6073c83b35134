// A numbered stream of shore messages (shore::Sequence) over the connection, against the
// in-process Proton peer: with many senders at once, the broker's acceptance of one message
// starts the next on the connection's own thread, and the numbers on the wire must still be
// consecutive, in order of arrival, each carried once; a message the peer rejects leaves its
// number to the next one.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/shore/sequence.h"
#include "lib/amqp/amqp_connection.h"
#include "lib/base/testing/error_matchers.h"
#include "lib/logging/testing/capture.h"
#include "test/integration/amqp/peers.h"
#include "test/integration/amqp/support.h"

namespace plo::shore {
namespace {

using namespace std::chrono_literals;
using amqp::testpeers::BodyText;
using amqp::testpeers::Eventually;
using amqp::testpeers::Text;

constexpr std::string_view kLink = "numbered";
constexpr std::string_view kAddress = "q/numbered";

int64_t NumberOf(const proton::message& m) {
  return proton::get<int64_t>(m.properties().get("sequence"));
}

class NumberedStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    amqp::Config config;
    config.Url = peer_.Url();
    auto conn = amqp::NewAMQPConnection(Context::Background(), wg_, config);
    ASSERT_OK(conn);
    conn_ = *conn;
    ASSERT_OK(conn_->IsOperational()) << "not connected to the peer";
  }
  void TearDown() override {
    if (conn_) {
      EXPECT_OK(conn_->Close());
    }
    EXPECT_TRUE(wg_.WaitFor(10s)) << "reconnection task still running";
  }

  Error Send(Sequence& sequence, std::string body, std::string subject = "ok") {
    return sequence.Send(Context::Background(),
                         Outgoing{.SenderName = kLink,
                                  .Address = kAddress,
                                  .Message = Text(std::move(body), std::move(subject))});
  }

  log::Capture capture_;
  amqp::testpeers::Peer peer_;
  WaitGroup wg_;
  std::shared_ptr<amqp::AMQPConnection> conn_;
};

TEST_F(NumberedStreamTest, ConcurrentSendersGetConsecutiveNumbersInOrderOfArrival) {
  constexpr int kSenders = 8;
  constexpr int kEach = 60;
  Sequence sequence(*conn_, "numbered");
  std::atomic<int> failures{0};
  {
    std::latch start(kSenders);
    std::vector<std::jthread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        start.arrive_and_wait();
        for (int i = 0; i < kEach; ++i) {
          if (Send(sequence, fmt::format("{}-{}", s, i))) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  const auto received = peer_.Messages();
  ASSERT_EQ(received.size(), size_t{kSenders * kEach});
  std::map<int, int> lastOfSender;  // each sender's messages arrive in its own order
  for (size_t i = 0; i < received.size(); ++i) {
    const proton::message& m = received[i].Message;
    EXPECT_EQ(NumberOf(m), static_cast<int64_t>(i) + 1) << "message " << i;
    int sender = 0;
    int index = 0;
    ASSERT_EQ(std::sscanf(BodyText(m).c_str(), "%d-%d", &sender, &index), 2);
    auto [last, first] = lastOfSender.try_emplace(sender, index);
    if (!first) {
      EXPECT_EQ(index, last->second + 1) << "sender " << sender;
      last->second = index;
    }
  }
  EXPECT_EQ(sequence.Next(), kSenders * kEach + 1);
}

// The rejection breaks the connection until the next reconnect: the sends queued behind it fail
// at once without a number, and the stream goes on from the rejected message's number.
TEST_F(NumberedStreamTest, ARejectedMessageLeavesItsNumberToTheNextOne) {
  constexpr int kBehind = 6;
  Sequence sequence(*conn_, "numbered");
  ASSERT_OK(Send(sequence, "first"));
  std::atomic<int> succeeded{0};
  Error rejected;
  {
    std::latch start(kBehind + 1);
    std::vector<std::jthread> senders;
    senders.emplace_back([&] {
      start.arrive_and_wait();
      rejected = Send(sequence, "refused", "reject");
    });
    for (int s = 0; s < kBehind; ++s) {
      senders.emplace_back([&, s] {
        start.arrive_and_wait();
        if (!Send(sequence, fmt::format("behind-{}", s))) ++succeeded;
      });
    }
  }
  EXPECT_THAT(rejected, IsError(amqp::ErrSend));
  ASSERT_TRUE(Eventually([&] { return !conn_->IsOperational(); }));
  ASSERT_OK(Send(sequence, "after"));

  const auto received = peer_.Messages();
  ASSERT_EQ(received.size(), static_cast<size_t>(succeeded.load()) + 3);
  int64_t expected = 1;
  bool sawRejected = false;
  for (const auto& r : received) {
    if (BodyText(r.Message) == "refused") {
      sawRejected = true;
      EXPECT_EQ(NumberOf(r.Message), expected) << "the rejected message's number";
      continue;  // and the next accepted message carries it again
    }
    EXPECT_EQ(NumberOf(r.Message), expected++) << BodyText(r.Message);
  }
  EXPECT_TRUE(sawRejected);
  EXPECT_EQ(BodyText(received.back().Message), "after");
  EXPECT_EQ(sequence.Next(), expected);
}

}  // namespace
}  // namespace plo::shore
