#include "internal/shore/sequence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/amqp/testing/fake_connection.h"
#include "lib/base/testing/error_matchers.h"

namespace plo::shore {
namespace {

using namespace std::chrono_literals;
using amqp::Numbered;

// A connection that places each numbered message at once, then holds its outcome until it is
// released, as the outbox does with a store awaiting its sync; and that kept a last number from
// an earlier run.
class PlacingConnection : public amqp::testing::FakeConnection {
 public:
  explicit PlacingConnection(std::optional<int64_t> last) : last_(last) {}

  Error SendNumbered(const Context& ctx, std::string_view name, std::string_view address,
                     proton::message message, std::optional<amqp::SenderOptions> options,
                     const Numbered& numbered) override {
    numbered.Placed();
    std::future<Error> outcome;
    {
      std::lock_guard lock(mutex_);
      outcome = outcomes_.emplace_back().get_future();
      placed_.notify_all();
    }
    Error err = outcome.get();
    if (err) return err;
    return SendWithOpts(ctx, name, address, std::move(message), std::move(options));
  }
  std::optional<int64_t> LastNumber(std::string_view) override { return last_; }

  // Waits until count messages were placed.
  void WaitPlaced(size_t count) {
    std::unique_lock lock(mutex_);
    placed_.wait(lock, [&] { return outcomes_.size() >= count; });
  }
  // Ends the wait of the index-th placed message with err.
  void Finish(size_t index, Error err) {
    std::lock_guard lock(mutex_);
    outcomes_[index].set_value(std::move(err));
  }

 private:
  const std::optional<int64_t> last_;
  std::mutex mutex_;
  std::condition_variable placed_;
  std::deque<std::promise<Error>> outcomes_;
};

TEST(SequenceTest, TheOutcomeOfASendDecidesWhetherItsNumberIsUsedUp) {
  struct Case {
    std::string name;
    Error outcome;
    int64_t next;
  };
  const Error refused = amqp::testing::SendFailure(amqp::ErrAMQPError);
  const std::vector<Case> cases = {
      {"sent", {}, 2},
      {"refused before it left", refused, 1},
      {"no connection", amqp::ErrNoConnection, 1},
      {"outcome unknown", amqp::OutcomeUnknown(refused), 2},
      {"never built", Error::New("failed to convert all counters to AMQP payload: x"), 1},
  };
  for (const Case& c : cases) {
    amqp::testing::FakeConnection conn;
    Sequence sequence(conn, "s");
    int64_t carried = 0;
    Error err =
        sequence.SendNext(Context::Background(), 1s, [&](const Context&, const Numbered& n) {
          carried = n.Number;
          return c.outcome;
        });
    EXPECT_EQ(err, c.outcome) << c.name;
    EXPECT_EQ(carried, 1) << c.name;
    EXPECT_EQ(sequence.Next(), c.next) << c.name;
  }
}

TEST(SequenceTest, ConcurrentSendsGoOneAtATimeEachWithItsOwnNumber) {
  constexpr int kThreads = 8;
  constexpr int kSendsEach = 200;
  amqp::testing::FakeConnection conn;
  Sequence sequence(conn, "s");
  std::atomic<int> inFlight{0};
  std::atomic<int> mostInFlight{0};
  std::vector<std::vector<int64_t>> carried(kThreads);
  // Counts the sends under way and keeps the most seen at once.
  const auto enter = [&] {
    const int now = ++inFlight;
    for (int most = mostInFlight.load(); now > most;) {
      if (mostInFlight.compare_exchange_weak(most, now)) break;
    }
  };
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kSendsEach; ++i) {
          // Every third send is refused: its number goes to the next one.
          const Error outcome = i % 3 == 0 ? amqp::ErrNoConnection : Error();
          Error err =
              sequence.SendNext(Context::Background(), 10s, [&](const Context&, const Numbered& n) {
                enter();
                if (!outcome) carried[t].push_back(n.Number);
                --inFlight;
                return outcome;
              });
          ASSERT_EQ(err, outcome);
        }
      });
    }
  }
  EXPECT_EQ(mostInFlight.load(), 1);
  std::set<int64_t> numbers;
  size_t sent = 0;
  for (const auto& own : carried) {
    EXPECT_TRUE(std::is_sorted(own.begin(), own.end()));
    numbers.insert(own.begin(), own.end());
    sent += own.size();
  }
  EXPECT_EQ(numbers.size(), sent);  // no number carried twice
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), static_cast<int64_t>(sent));  // and none skipped
  EXPECT_EQ(sequence.Next(), static_cast<int64_t>(sent) + 1);
}

// With the send in flight hung on the broker, a caller waiting for the stream ends within its
// own time-out, sends nothing and gets a failure of the AMQP path; the stream goes on after.
TEST(SequenceTest, AWaitingCallerEndsWithinItsOwnTimeOut) {
  amqp::testing::FakeConnection conn;
  Sequence sequence(conn, "s");
  std::promise<void> hungStarted;
  std::promise<void> release;
  auto hung = std::async(std::launch::async, [&] {
    return sequence.SendNext(Context::Background(), 10s, [&](const Context&, const Numbered&) {
      hungStarted.set_value();
      release.get_future().wait();
      return Error();
    });
  });
  hungStarted.get_future().wait();
  bool sentWhileWaiting = false;
  Error waited =
      sequence.SendNext(Context::Background(), 50ms, [&](const Context&, const Numbered&) {
        sentWhileWaiting = true;
        return Error();
      });
  EXPECT_THAT(waited, IsError(amqp::ErrSend));
  EXPECT_THAT(waited, IsError(ErrDeadlineExceeded));
  EXPECT_FALSE(sentWhileWaiting);
  release.set_value();
  EXPECT_OK(hung.get());
  int64_t carried = 0;
  EXPECT_OK(sequence.SendNext(Context::Background(), 1s, [&](const Context&, const Numbered& n) {
    carried = n.Number;
    return Error();
  }));
  EXPECT_EQ(carried, 2);
}

// A connection that places messages before their outcome lets the next send of the stream go
// while the first still waits: the number is used up once placed, whatever the outcome (a store
// refused afterwards leaves a gap, never a number twice). The numbers go on after the last one
// the connection kept from an earlier run.
TEST(SequenceTest, APlacedMessagePassesTheTurnOnAndUsesItsNumber) {
  for (std::optional<int64_t> last : {std::optional<int64_t>(), std::optional<int64_t>(41)}) {
    PlacingConnection conn(last);
    Sequence sequence(conn, "events");
    const int64_t first = last.value_or(0) + 1;
    EXPECT_EQ(sequence.Next(), first);
    const auto send = [&](std::string body) {
      return std::async(std::launch::async, [&sequence, &conn, body] {
        return sequence.SendNext(
            Context::Background(), 10s, [&](const Context& ctx, const Numbered& n) {
              proton::message m(body);
              m.properties().put("sequence", n.Number);
              return conn.SendNumbered(ctx, "link", "q", std::move(m), std::nullopt, n);
            });
      });
    };
    auto refused = send("a");
    conn.WaitPlaced(1);
    auto stored = send("b");  // placed while "a" still waits for its outcome
    conn.WaitPlaced(2);
    conn.Finish(1, Error());
    EXPECT_OK(stored.get());
    const Error refusal = amqp::testing::SendFailure(amqp::ErrAMQPError);
    conn.Finish(0, refusal);
    EXPECT_EQ(refused.get(), refusal);
    const auto sent = conn.SentMessages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(proton::get<int64_t>(sent[0].Message.properties().get("sequence")), first + 1);
    EXPECT_EQ(sequence.Next(), first + 2);
  }
}

}  // namespace
}  // namespace plo::shore
