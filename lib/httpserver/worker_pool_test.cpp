#include "lib/httpserver/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

namespace plo::httpserver::detail {
namespace {

TEST(WorkerPool, BlockedJobsDoNotHoldBackOthersBelowTheMaximum) {
  constexpr int kBlocked = 3;
  std::latch started(kBlocked);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> ran;
  WorkerPool pool(kBlocked + 1);  // declared last: joined before the jobs' state goes away
  for (int i = 0; i < kBlocked; ++i) {
    pool.Submit([&] {
      started.count_down();
      released.wait();
    });
  }
  started.wait();
  pool.Submit([&] { ran.set_value(); });
  ran.get_future().wait();  // would hang if the pool had not grown
  release.set_value();
}

TEST(WorkerPool, CloseDropsQueuedJobsAndLetsRunningOnesFinish) {
  std::atomic<int> ran{0};
  std::promise<void> entered;
  std::promise<void> release;
  {
    WorkerPool pool(1);
    pool.Submit([&] {
      entered.set_value();
      release.get_future().wait();
      ++ran;
    });
    entered.get_future().wait();
    pool.Submit([&] { ++ran; });  // queued behind the running job: the only thread is busy
    pool.Close();
    pool.Submit([&] { ++ran; });  // after Close: dropped
    release.set_value();
  }
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace plo::httpserver::detail
