// The outbox connection against a real AMQP connection and a small in-process Proton peer (which
// rejects a message whose subject is "reject"): sends succeed while the link is down, and once it
// is back every stored message arrives, each stream in order, the expired ones dropped, the late
// ones with their time-to-live reduced; a rejected message is set aside without holding up its
// stream or the others.
#include "lib/outbox/outbox_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "lib/amqp/amqp_connection.h"
#include "lib/base/testing/error_matchers.h"
#include "lib/base/testing/temp_dir.h"
#include "lib/chainmonitoring/spooler.h"
#include "test/integration/amqp/peers.h"
#include "test/integration/amqp/support.h"

namespace plo::outbox {
namespace {

using namespace std::chrono_literals;
using amqp::testpeers::Eventually;
using amqp::testpeers::Text;

// The real connection behind a switch: while down, every send fails as with no broker.
class Switched final : public amqp::Connection {
 public:
  explicit Switched(amqp::Connection& real) : real_(real) {}
  Error Close() override { return real_.Close(); }
  Error IsOperational() override { return up_ ? real_.IsOperational() : amqp::ErrNoConnection; }
  Error SendWithOpts(const Context& ctx, std::string_view name, std::string_view address,
                     proton::message message, std::optional<amqp::SenderOptions> options) override {
    if (!up_) return amqp::ErrNoConnection;
    return real_.SendWithOpts(ctx, name, address, std::move(message), std::move(options));
  }
  std::chrono::nanoseconds SendTimeout() const override { return real_.SendTimeout(); }
  void Up(bool up) { up_ = up; }

 private:
  amqp::Connection& real_;
  std::atomic<bool> up_{false};
};

class OutboxConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    amqp::Config config;
    config.Url = peer_.Url();
    auto conn = amqp::NewAMQPConnection(Context::Background(), wg_, config);
    ASSERT_OK(conn);
    real_ = *conn;
    switched_ = std::make_unique<Switched>(*real_);
    auto store = Store::Open(Options{.Directory = dir_.Path().string(), .MaxBytes = 16 << 20});
    ASSERT_OK(store);
    outbox_ = std::make_unique<OutboxConnection>(std::move(*store), *switched_, spooler_);
  }
  void TearDown() override {
    outbox_.reset();
    EXPECT_OK(real_->Close());
    EXPECT_TRUE(wg_.WaitFor(10s));
  }

  // The bodies the peer received on address, in order.
  std::vector<std::string> BodiesOn(std::string_view address) {
    std::vector<std::string> out;
    for (const auto& m : peer_.Messages()) {
      if (m.Address == address) out.push_back(amqp::testpeers::BodyText(m.Message));
    }
    return out;
  }

  TempDir dir_;
  amqp::testpeers::Peer peer_;
  WaitGroup wg_;
  std::shared_ptr<amqp::AMQPConnection> real_;
  std::unique_ptr<Switched> switched_;
  chainmonitoring::Store chainMonitoringStore_;
  chainmonitoring::Spooler spooler_{chainMonitoringStore_};
  std::unique_ptr<OutboxConnection> outbox_;
};

TEST_F(OutboxConnectionTest, DeliversInOrderAfterAnOutageExpiredDroppedLateOnesShortened) {
  constexpr int kEach = 20;
  const auto created = proton::timestamp(1'700'000'000'000);
  for (int i = 0; i < kEach; ++i) {
    for (std::string stream : {"a", "b"}) {
      proton::message m = Text(fmt::format("{}{}", stream, i));
      m.creation_time(created);
      m.ttl(proton::duration(3'600'000));
      ASSERT_OK(
          outbox_->SendWithOpts(Context::Background(), stream, "q" + stream, m, std::nullopt));
    }
  }
  proton::message shortLived = Text("short");
  shortLived.ttl(proton::duration(50));
  ASSERT_OK(outbox_->SendWithOpts(Context::Background(), "a", "qa", shortLived, std::nullopt));
  const auto storedShort = std::chrono::steady_clock::now();
  // Its time-to-live passes while the link is down.
  while (std::chrono::steady_clock::now() < storedShort + 100ms) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(peer_.Messages().size(), 0u);

  switched_->Up(true);
  ASSERT_TRUE(Eventually([&] { return outbox_->Drained().Sent == 2 * kEach; }));
  ASSERT_TRUE(Eventually([&] { return outbox_->Drained().DroppedTTL == 1; }));
  for (std::string stream : {"a", "b"}) {
    std::vector<std::string> expected;
    for (int i = 0; i < kEach; ++i) expected.push_back(fmt::format("{}{}", stream, i));
    EXPECT_EQ(BodiesOn("q" + stream), expected);
  }
  for (const auto& m : peer_.Messages()) {
    EXPECT_EQ(m.Message.creation_time(), created);
    EXPECT_LT(m.Message.ttl().milliseconds(), 3'600'000u);
    EXPECT_GT(m.Message.ttl().milliseconds(), 3'500'000u);
  }
  outbox_->Storage().Flush();
  EXPECT_TRUE(outbox_->Storage().State().empty());
}

TEST_F(OutboxConnectionTest, RejectedMessageIsSetAsideAndHoldsUpNothing) {
  switched_->Up(true);
  ASSERT_OK(outbox_->SendWithOpts(Context::Background(), "bad", "qbad", Text("x", "reject"),
                                  std::nullopt));
  ASSERT_OK(
      outbox_->SendWithOpts(Context::Background(), "bad", "qbad", Text("after"), std::nullopt));
  ASSERT_OK(
      outbox_->SendWithOpts(Context::Background(), "good", "qgood", Text("fine"), std::nullopt));
  ASSERT_TRUE(Eventually([&] { return outbox_->Drained().Sent == 2; }, 30s));
  EXPECT_EQ(outbox_->Drained().Rejected, 1u);
  // The peer saw the rejected message once: it is not tried again.
  EXPECT_EQ(BodiesOn("qbad"), (std::vector<std::string>{"x", "after"}));
  EXPECT_EQ(BodiesOn("qgood"), std::vector<std::string>{"fine"});
  outbox_->Storage().Flush();
  EXPECT_EQ(outbox_->Storage().Counted().SetAside, 1u);
  EXPECT_TRUE(outbox_->Storage().State().empty());
}

// The spool lines follow what the drainer and the store count: room made while the link is down,
// an expired message, the backlog, then (link up) a rejection and the replays.
TEST_F(OutboxConnectionTest, ChainMonitoringShowsDropsRejectionsReplaysAndTheBacklog) {
  outbox_.reset();
  auto store = Store::Open(Options{.Directory = dir_.Path().string(), .MaxBytes = 1 << 20});
  ASSERT_OK(store);
  outbox_ = std::make_unique<OutboxConnection>(std::move(*store), *switched_, spooler_);
  const auto rate = [&](std::string_view subtitle) {
    return spooler_.Rate("ToKOVA_outbox", subtitle)->GetValue();
  };
  const auto gauge = [&](std::string_view subtitle) {
    return spooler_.Gauge("ToKOVA_outbox", subtitle)->GetValue();
  };
  for (std::string_view subtitle : {"dropped_ttl", "dropped_size", "rejected", "replayed"}) {
    EXPECT_EQ(rate(subtitle), 0u) << subtitle;
  }

  // Messages take a quarter of the outbox: the later big ones push the first ones out.
  const std::string big(64 << 10, 'x');
  constexpr int kBig = 6;
  for (int i = 0; i < kBig; ++i) {
    ASSERT_OK(outbox_->SendWithOpts(Context::Background(), "a", "qa", Text(big), std::nullopt));
  }
  proton::message shortLived = Text("short");
  shortLived.ttl(proton::duration(1));
  ASSERT_OK(outbox_->SendWithOpts(Context::Background(), "t", "qt", shortLived, std::nullopt));
  ASSERT_TRUE(Eventually([&] { return rate("dropped_ttl") == 1; }));
  const uint64_t droppedForRoom = outbox_->Storage().Counted().DroppedSize;
  EXPECT_GT(droppedForRoom, 0u);
  EXPECT_EQ(rate("dropped_size"), droppedForRoom);
  const int64_t queued = kBig - static_cast<int64_t>(droppedForRoom);
  ASSERT_TRUE(Eventually([&] {
    return gauge("queued_messages") == static_cast<double>(queued) && gauge("oldest_age") > 0;
  }));
  EXPECT_EQ(outbox_->Storage().State()["a"].Messages, queued);

  switched_->Up(true);
  ASSERT_OK(outbox_->SendWithOpts(Context::Background(), "bad", "qbad", Text("x", "reject"),
                                  std::nullopt));
  ASSERT_TRUE(Eventually(
      [&] {
        return rate("rejected") == 1 && gauge("queued_messages") == 0 && gauge("oldest_age") == 0;
      },
      30s));
  // The head of "a" was tried while the link was down: sent now, it counts as replayed.
  EXPECT_GE(rate("replayed"), 1u);
  EXPECT_EQ(rate("replayed"), outbox_->Drained().Replayed);
  EXPECT_EQ(spooler_.Rate("ToKOVA_outbox", "rejected")->MarshalLines(),
            std::vector<std::string>{"multi,rate ToKOVA_outbox,rejected 1"});
  EXPECT_EQ(spooler_.Gauge("ToKOVA_outbox", "oldest_age")->MarshalLines(),
            std::vector<std::string>{"multi,gauge:S ToKOVA_outbox,oldest_age 0.0"});
}

TEST_F(OutboxConnectionTest, RefusesWithSendErrorWhenFullAndAfterClose) {
  outbox_.reset();
  auto store = Store::Open(Options{
      .Directory = dir_.Path().string(), .MaxBytes = 1 << 20, .WhenFull = WhenFull::Reject});
  ASSERT_OK(store);
  outbox_ = std::make_unique<OutboxConnection>(std::move(*store), *switched_, spooler_);
  const std::string big(64 << 10, 'x');
  Error err;
  for (int i = 0; i < 100 && !err; ++i) {
    err = outbox_->SendWithOpts(Context::Background(), "s", "q", Text(big), std::nullopt);
  }
  EXPECT_THAT(err, IsError(amqp::ErrSend));
  EXPECT_THAT(err, IsError(ErrFull));
  EXPECT_OK(outbox_->Close());
  EXPECT_THAT(outbox_->SendWithOpts(Context::Background(), "s", "q", Text("x"), std::nullopt),
              IsError(amqp::ErrDestroyed));
}

}  // namespace
}  // namespace plo::outbox
