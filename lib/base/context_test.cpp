/*
 * Tests Context cancellation, which reaches children but not parents, deadline inheritance, waits
 * woken by a cancel from another thread, and WaitGroup counting down to zero.
 */
#include "lib/base/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/base/testing/error_matchers.h"
#include "lib/base/waitgroup.h"

namespace plo {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenNotToParents) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  auto [second, cancelSecond] = Context::WithCancel(parent);
  cancelParent();
  EXPECT_TRUE(second.Done());
  EXPECT_THAT(second.Err(), IsError(ErrCanceled));
  EXPECT_TRUE(second.StopToken().stop_requested());
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineIsTheEarlierOfParentAndChild) {
  auto [parent, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  auto [child, cancelChild] = Context::WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));  // ends at the parent's deadline, not after 5 s
  EXPECT_THAT(child.Err(), IsError(ErrDeadlineExceeded));
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  // Background is never done, so its wait just times out and returns false.
  EXPECT_FALSE(Context::Background().WaitFor(1ms));
}

TEST(WaitGroup, WaitReturnsWhenCountIsZero) {
  WaitGroup wg;
  // With a count of zero, WaitFor returns true at once, even with a zero timeout.
  EXPECT_TRUE(wg.WaitFor(0ms));
  wg.Add(2);
  std::jthread a([&] { wg.Done(); });
  std::jthread b([&] { wg.Done(); });
  wg.Wait();
  EXPECT_EQ(wg.Count(), 0);
  wg.Add();
  // One outstanding Add keeps the count above zero, so the 5 ms wait times out; the Done after it
  // balances the count.
  EXPECT_FALSE(wg.WaitFor(5ms));
  wg.Done();
}

}  // namespace
}  // namespace plo
