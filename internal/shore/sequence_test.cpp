#include "internal/shore/sequence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/amqp/testing/fake_connection.h"
#include "lib/base/testing/error_matchers.h"
#include "lib/base/testing/thread_executor.h"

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

// A connection that starts every numbered send itself, whether asked to on a stream's turn or
// sent to (as the AMQP connection does with an open link), settled in order of arrival by a broker
// thread of its own: a message whose body is "reject" is refused without using its number, "hold"
// is never settled, anything else is accepted (Placed, then settled). It refuses to start a send
// whose body is "slow": that one is recorded as the fake connection records sends.
class StartingConnection : public amqp::testing::FakeConnection {
 public:
  explicit StartingConnection(std::chrono::nanoseconds sendTimeout = 5s)
      : sendTimeout_(sendTimeout), broker_([this](std::stop_token stop) { Settle(stop); }) {}
  ~StartingConnection() override {
    {
      std::lock_guard lock(mutex_);  // the broker sees the stop before it waits, or is woken
      broker_.request_stop();
    }
    arrived_.notify_all();
  }

  std::chrono::nanoseconds SendTimeout() const override { return sendTimeout_; }

  Error SendNumbered(const Context& ctx, std::string_view name, std::string_view address,
                     proton::message message, std::optional<amqp::SenderOptions> options,
                     const Numbered& numbered) override {
    if (auto started = StartNumbered(ctx, name, message, numbered, [] {})) {
      return started->Await(ctx);
    }
    return SendWithOpts(ctx, name, address, std::move(message), std::move(options));
  }

  std::unique_ptr<amqp::StartedSend> StartNumbered(const Context&, std::string_view,
                                                   proton::message& message,
                                                   const Numbered& numbered,
                                                   std::function<void()> settled) override {
    const std::string body = proton::get<std::string>(message.body());
    if (body == "slow") return nullptr;
    auto send = std::make_shared<Pending>();
    send->message = std::move(message);
    send->placed = numbered.Placed;
    send->settled = std::move(settled);
    {
      std::lock_guard lock(mutex_);
      if (++inFlight_ > mostInFlight_) mostInFlight_ = inFlight_;
      send->arrival = arrivals_.size();
      arrivals_.push_back({.Body = body, .Number = numbered.Number});
      queue_.push_back(send);
    }
    arrived_.notify_all();
    return std::make_unique<Started>(send);
  }

  // Most sends started and not yet settled at once.
  int MostInFlight() {
    std::lock_guard lock(mutex_);
    return mostInFlight_;
  }
  // A started send.
  struct Arrival {
    std::string Body;
    int64_t Number;
    bool Refused = false;  // its caller was told of the rejection
  };
  // Every started send, in order of arrival.
  std::vector<Arrival> Arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    proton::message message;
    std::function<void()> placed, settled;
    std::optional<Error> outcome;
    size_t arrival = 0;     // its index in arrivals_
    bool disarmed = false;  // its waiter gave up: no callback may run any more
  };
  class Started final : public amqp::StartedSend {
   public:
    explicit Started(std::shared_ptr<Pending> send) : send_(std::move(send)) {}
    Error Await(const Context& ctx) override {
      std::unique_lock lock(send_->mutex);
      const auto deadline = ctx.Deadline().value_or(Context::Clock::time_point::max());
      if (send_->done.wait_until(lock, deadline, [&] { return send_->outcome.has_value(); })) {
        return *send_->outcome;
      }
      send_->disarmed = true;
      return amqp::OutcomeUnknown(amqp::testing::SendFailure(ErrDeadlineExceeded));
    }

   private:
    std::shared_ptr<Pending> send_;
  };

  void Settle(const std::stop_token& stop) {
    for (;;) {
      std::shared_ptr<Pending> send;
      {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [&] { return stop.stop_requested() || !queue_.empty(); });
        if (stop.stop_requested()) return;
        send = queue_.front();
        queue_.pop_front();
      }
      const std::string body = proton::get<std::string>(send->message.body());
      if (body == "hold") continue;
      {
        std::lock_guard lock(mutex_);
        --inFlight_;
      }
      const bool accept = body != "reject";
      std::lock_guard lock(send->mutex);
      if (send->disarmed) continue;
      if (!accept) {
        std::lock_guard arrivalsLock(mutex_);
        arrivals_[send->arrival].Refused = true;
      }
      if (accept) send->placed();  // passes the turn on: the next send may start from here
      send->outcome = accept ? Error() : amqp::testing::SendFailure(amqp::ErrRejected);
      send->settled();
      send->done.notify_all();
    }
  }

  const std::chrono::nanoseconds sendTimeout_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::shared_ptr<Pending>> queue_;
  int inFlight_ = 0, mostInFlight_ = 0;
  std::vector<Arrival> arrivals_;
  std::jthread broker_;  // last: stopped before the rest goes
};

Outgoing Text(std::string body) {
  return Outgoing{
      .SenderName = "link", .Address = "q", .Message = proton::message(std::move(body))};
}

Error SendText(Sequence& sequence, std::string body) {
  return sequence.Send(Context::Background(), Text(std::move(body)));
}

// Sends without waiting: the outcome comes on the executor.
std::future<Error> SendTextAsync(Executor& executor, Sequence& sequence, std::string body) {
  auto outcome = std::make_shared<std::promise<Error>>();
  std::future<Error> future = outcome->get_future();
  sequence.SendAsync(executor, Text(std::move(body)),
                     [outcome](Error err) { outcome->set_value(std::move(err)); });
  return future;
}

// How the tests below send: each caller blocking, each without waiting, or callers of both kinds
// on one stream.
enum class Callers { Blocking, Async, Mixed };

class SequenceCallersTest : public ::testing::TestWithParam<Callers> {
 protected:
  // The index-th caller's send.
  std::future<Error> Send(Sequence& sequence, int index, std::string body) {
    if (GetParam() == Callers::Blocking || (GetParam() == Callers::Mixed && index % 2 == 0)) {
      return std::async(std::launch::async,
                        [&sequence, body = std::move(body)] { return SendText(sequence, body); });
    }
    return SendTextAsync(executor_, sequence, std::move(body));
  }

 private:
  plo::testing::ThreadExecutor executor_;
};

INSTANTIATE_TEST_SUITE_P(Callers, SequenceCallersTest,
                         ::testing::Values(Callers::Blocking, Callers::Async, Callers::Mixed),
                         [](const auto& info) {
                           switch (info.param) {
                             case Callers::Blocking:
                               return "Blocking";
                             case Callers::Async:
                               return "Async";
                             case Callers::Mixed:
                               break;
                           }
                           return "Mixed";
                         });

// The numbers of the sends that reached the broker, in order of arrival: each one more than the
// one before, unless the one before was refused (its number goes to the next message).
void ExpectConsecutive(const std::vector<StartingConnection::Arrival>& arrivals, int64_t first) {
  int64_t expected = first;
  for (const auto& arrival : arrivals) {
    EXPECT_EQ(arrival.Number, expected) << arrival.Body;
    if (!arrival.Refused) ++expected;
  }
}

// Many senders at once, every fifth message rejected and every seventh sent the fake's own way
// (never started on the turn): a rejected message's number goes to the next one, one send is in
// flight at a time, and every caller gets its own outcome.
TEST_P(SequenceCallersTest, SendsStartedByThePassingThreadKeepTheNumbers) {
  constexpr int kThreads = 8;
  constexpr int kSendsEach = 100;
  StartingConnection conn;
  Sequence sequence(conn, "s");
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kSendsEach; ++i) {
          const int n = t * kSendsEach + i;
          const std::string body = n % 5 == 0 ? "reject" : n % 7 == 0 ? "slow" : "ok";
          const Error err = Send(sequence, t, body).get();
          if ((body == "reject") != Is(err, amqp::ErrRejected)) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(conn.MostInFlight(), 1);
  // The slow ones took their numbers between the started ones: all numbers, each once.
  std::vector<int64_t> numbers;
  for (const auto& arrival : conn.Arrivals()) {
    if (!arrival.Refused) numbers.push_back(arrival.Number);
  }
  for (const auto& sent : conn.SentMessages()) {
    numbers.push_back(proton::get<int64_t>(sent.Message.properties().get("sequence")));
  }
  std::sort(numbers.begin(), numbers.end());
  ASSERT_EQ(numbers.size(), size_t{kThreads * kSendsEach * 4 / 5});
  for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], static_cast<int64_t>(i) + 1);
  EXPECT_EQ(sequence.Next(), static_cast<int64_t>(numbers.size()) + 1);
}

// A send that never settles ends by its caller's deadline with an unknown outcome, which uses its
// number up, whether its caller or the thread that passed the turn on started it; the callers
// behind it end by their own deadlines, each with its own outcome, and the stream goes on.
TEST_P(SequenceCallersTest, AHeldSendUsesItsNumberAndTheStreamGoesOn) {
  StartingConnection conn(300ms);
  Sequence sequence(conn, "s");
  std::vector<std::future<Error>> sends;
  for (const char* body : {"ok", "hold", "ok", "hold", "ok", "reject", "ok"}) {
    sends.push_back(Send(sequence, static_cast<int>(sends.size()), body));
  }
  for (auto& send : sends) {
    const Error err = send.get();
    EXPECT_TRUE(!err || Is(err, amqp::ErrSend)) << err.Message();
  }
  EXPECT_OK(SendText(sequence, "ok"));
  ExpectConsecutive(conn.Arrivals(), 1);
}

}  // namespace
}  // namespace plo::shore