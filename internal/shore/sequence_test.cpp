#include "internal/shore/sequence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/amqp/testing/fake_connection.h"
#include "lib/base/testing/error_matchers.h"

namespace plo::shore {
namespace {

using namespace std::chrono_literals;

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
    Sequence sequence;
    int64_t carried = 0;
    Error err = sequence.SendNext(Context::Background(), 1s, [&](const Context&, int64_t n) {
      carried = n;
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
  Sequence sequence;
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
          Error err = sequence.SendNext(Context::Background(), 10s, [&](const Context&, int64_t n) {
            enter();
            if (!outcome) carried[t].push_back(n);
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
  Sequence sequence;
  std::promise<void> hungStarted;
  std::promise<void> release;
  auto hung = std::async(std::launch::async, [&] {
    return sequence.SendNext(Context::Background(), 10s, [&](const Context&, int64_t) {
      hungStarted.set_value();
      release.get_future().wait();
      return Error();
    });
  });
  hungStarted.get_future().wait();
  bool sentWhileWaiting = false;
  Error waited = sequence.SendNext(Context::Background(), 50ms, [&](const Context&, int64_t) {
    sentWhileWaiting = true;
    return Error();
  });
  EXPECT_THAT(waited, IsError(amqp::ErrSend));
  EXPECT_THAT(waited, IsError(ErrDeadlineExceeded));
  EXPECT_FALSE(sentWhileWaiting);
  release.set_value();
  EXPECT_OK(hung.get());
  int64_t carried = 0;
  EXPECT_OK(sequence.SendNext(Context::Background(), 1s, [&](const Context&, int64_t n) {
    carried = n;
    return Error();
  }));
  EXPECT_EQ(carried, 2);
}

}  // namespace
}  // namespace plo::shore
