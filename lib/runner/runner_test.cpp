/*
 * Tests PeriodicTask through FakeTask, which counts passes and Stop calls and records each pass's
 * thread. The parameterised Damping suite feeds scripted failure texts through real loops and
 * counts the warnings logged. The other tests cover a disabled task, a non-positive interval,
 * wait-group membership, cancellation during a pass, serial passes on one thread, NextTick's
 * arithmetic and destruction of a started task. Started loops end through cancellation or
 * destruction, and the tests wait on the wait group rather than on timers.
 */
#include "lib/runner/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "lib/base/mutex.h"
#include "lib/logging/testing/capture.h"

namespace plo::runner {
namespace {

using namespace std::chrono_literals;

constexpr auto kShortInterval = 1ms;
// An hour: no tick falls due while a test runs, so Runs stays 0 and only cancellation or
// destruction ends the loop.
constexpr auto kNeverTicks = 1h;

// A task whose passes run a given function; it records how often it ran and was stopped.
class FakeTask : public Task {
 public:
  explicit FakeTask(std::function<Error(int pass, const Context&)> pass = nullptr)
      : pass_(std::move(pass)) {}

  Error Run(const Context& ctx) override {
    // fetch_add returns the previous count, so passes are numbered from 0.
    const int pass = runs_.fetch_add(1);
    {
      MutexLock lock(mutex_);
      runThreads_.push_back(std::this_thread::get_id());
    }
    // A pass that starts after Stop sets this flag; the cancellation test requires that it stays
    // false.
    if (stops_.load() != 0) runAfterStop_ = true;
    return pass_ ? pass_(pass, ctx) : Error();
  }
  void Stop() override { stops_.fetch_add(1); }

  int Runs() const { return runs_.load(); }
  int Stops() const { return stops_.load(); }
  bool RanAfterStop() const { return runAfterStop_.load(); }
  std::vector<std::thread::id> RunThreads() const {
    MutexLock lock(mutex_);
    return runThreads_;
  }

 private:
  std::function<Error(int, const Context&)> pass_;
  std::atomic<int> runs_{0};
  std::atomic<int> stops_{0};
  std::atomic<bool> runAfterStop_{false};
  mutable Mutex mutex_;
  std::vector<std::thread::id> runThreads_ PLO_GUARDED_BY(mutex_);
};

struct DampingCase {
  std::string name;
  bool madeWithNew;                 // maxLogLines 60, else a record with maxLogLines 0
  std::vector<std::string> script;  // per pass: the error text, empty for success
  // Counts only the Failed to complete warnings, not the loop's started and stopped lines.
  size_t wantWarnings;
};

// gtest names a failing case by its name instead of dumping its bytes.
void PrintTo(const DampingCase& tc, std::ostream* out) { *out << tc.name; }

std::vector<std::string> Repeat(const std::string& text, size_t n) {
  return std::vector<std::string>(n, text);
}

class Damping : public testing::TestWithParam<DampingCase> {};

TEST_P(Damping, LogsOneWarningPerRunOfIdenticalFailures) {
  const DampingCase& tc = GetParam();
  log::Capture capture;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Passes beyond the script succeed; the last scripted pass cancels the context.
  auto task = std::make_shared<FakeTask>([&, cancel = cancel](int pass, const Context&) {
    const size_t i = static_cast<size_t>(pass);
    // The pass that ends the script cancels ctx; the loop checks ctx.Done after its next wait,
    // which lasts at most one interval.
    if (i + 1 == tc.script.size()) cancel();
    if (i >= tc.script.size() || tc.script[i].empty()) return Error();
    return Error::New(tc.script[i]);
  });
  std::unique_ptr<PeriodicTask> periodic;
  if (tc.madeWithNew) {
    periodic = NewPeriodicTask("damped", task, kShortInterval);
  } else {
    periodic = std::make_unique<PeriodicTask>();
    periodic->Name = "damped";
    periodic->Task = task;
    periodic->Interval = kShortInterval;
  }
  WaitGroup wg;
  periodic->Start(ctx, wg);
  wg.Wait();

  // At least the scripted passes ran; the bound leaves room for passes after the script.
  EXPECT_GE(static_cast<size_t>(task->Runs()), tc.script.size());
  EXPECT_EQ(capture.Count("Failed to complete periodic task damped"), tc.wantWarnings);
  for (const auto& e : capture.Entries()) {
    if (e.Message != "Failed to complete periodic task damped") continue;
    EXPECT_EQ(e.Level, log::Level::Warning);
    EXPECT_FALSE(e.FieldText("error").empty());
  }
}

// Trace for 122: pass 1 is logged, and passes 2 to 61 raise logCounter to 60. Pass 62 finds it no
// longer below 60 and is logged; passes 63 to 122 are suppressed again. In SuccessRestartsTheCount
// the empty third entry clears previousError, so the fourth a is logged as new.
INSTANTIATE_TEST_SUITE_P(
    PeriodicTask, Damping,
    testing::Values(
        // Logged at passes 1 and 62.
        DampingCase{"SameFailure122TimesLimit60", true, Repeat("broken", 122), 2},
        // Logged at passes 1, 62 and 123.
        DampingCase{"SameFailure123TimesLimit60", true, Repeat("broken", 123), 3},
        DampingCase{"SameFailureLimit0LogsEveryOne", false, Repeat("broken", 5), 5},
        DampingCase{"AlternatingTextsAllLogged", true, {"a", "b", "a", "b", "a", "b"}, 6},
        DampingCase{"SuccessRestartsTheCount", true, {"a", "a", "", "a", "a"}, 2},
        // The suppressed second b does not become the previous error; a then differs from b.
        DampingCase{"SuppressedFailureKeepsPreviousError", true, {"a", "a", "b", "b", "a"}, 3}),
    [](const testing::TestParamInfo<DampingCase>& info) { return info.param.name; });

// Disabled is checked before the interval, so the zero interval causes no error line: only the
// info line is written, and wg stays untouched.
TEST(PeriodicTask, DisabledTaskWithZeroIntervalOnlyLogs) {
  log::Capture capture;
  auto task = std::make_shared<FakeTask>();
  PeriodicTask periodic;
  periodic.Name = "off";
  periodic.Task = task;
  periodic.Disabled = true;
  WaitGroup wg;
  periodic.Start(Context::Background(), wg);

  EXPECT_EQ(wg.Count(), 0);
  EXPECT_EQ(task->Runs(), 0);
  EXPECT_EQ(task->Stops(), 0);
  ASSERT_EQ(capture.Entries().size(), 1u);
  EXPECT_EQ(capture.Entries()[0].Level, log::Level::Info);
  EXPECT_EQ(capture.Entries()[0].Message, "Attempted to start disabled periodic task off");
}

TEST(PeriodicTask, EnabledTaskWithNonPositiveIntervalIsNotStarted) {
  log::Capture capture;
  auto task = std::make_shared<FakeTask>();
  auto periodic = NewPeriodicTask("zero", task, 0s);
  WaitGroup wg;
  periodic->Start(Context::Background(), wg);

  EXPECT_EQ(wg.Count(), 0);
  EXPECT_EQ(task->Runs(), 0);
  EXPECT_EQ(task->Stops(), 0);
  ASSERT_EQ(capture.Entries().size(), 1u);
  EXPECT_EQ(capture.Entries()[0].Level, log::Level::Error);
  EXPECT_EQ(capture.Entries()[0].Message,
            "Periodic task zero has the non-positive interval 0ns, not starting it");
}

// Only cancellation ends this loop. Stop runs once, and wg drops back to 0 once the loop thread
// leaves it.
TEST(PeriodicTask, StartJoinsTheWaitGroupAndCancelStopsTheTaskOnce) {
  log::Capture capture;
  auto task = std::make_shared<FakeTask>();
  auto periodic = NewPeriodicTask("idle", task, kNeverTicks);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  WaitGroup wg;
  periodic->Start(ctx, wg);

  EXPECT_EQ(wg.Count(), 1);
  cancel();
  wg.Wait();
  EXPECT_EQ(task->Runs(), 0);  // no tick fell due
  EXPECT_EQ(task->Stops(), 1);
  EXPECT_EQ(capture.Count("idle periodic task started"), 1u);
  EXPECT_EQ(capture.Count("idle periodic task stopped"), 1u);
}

// Pass 0 blocks until released, so the cancel lands mid-pass. The pass still completes, Stop
// follows it, and no pass starts after Stop.
TEST(PeriodicTask, CancelDuringAPassLetsItFinishThenStopsOnce) {
  log::Capture capture;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto task = std::make_shared<FakeTask>([&](int pass, const Context&) {
    if (pass == 0) {
      entered.set_value();
      released.wait();
    }
    return Error();
  });
  auto periodic = NewPeriodicTask("slow", task, kShortInterval);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  WaitGroup wg;
  periodic->Start(ctx, wg);
  entered.get_future().wait();
  cancel();
  release.set_value();
  wg.Wait();

  EXPECT_LE(task->Runs(), 2);
  EXPECT_EQ(task->Stops(), 1);
  EXPECT_FALSE(task->RanAfterStop());
  EXPECT_EQ(capture.Count("slow periodic task stopped"), 1u);
}

// Each pass sleeps three intervals, so ticks keep falling due during it. A maxActive of 1 shows
// they are held rather than run alongside, and every pass runs on one thread other than the
// test's.
TEST(PeriodicTask, PassesNeverOverlapAndRunInTheLoopThread) {
  constexpr int kPasses = 10;
  std::atomic<int> active{0};
  std::atomic<int> maxActive{0};
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto task = std::make_shared<FakeTask>([&, cancel = cancel](int pass, const Context&) {
    const int now = active.fetch_add(1) + 1;
    maxActive.store(std::max(maxActive.load(), now));
    std::this_thread::sleep_for(3 * kShortInterval);  // longer than the interval
    active.fetch_sub(1);
    if (pass + 1 == kPasses) cancel();
    return Error();
  });
  auto periodic = NewPeriodicTask("busy", task, kShortInterval);
  WaitGroup wg;
  periodic->Start(ctx, wg);
  wg.Wait();

  EXPECT_EQ(maxActive.load(), 1);
  const auto threads = task->RunThreads();
  ASSERT_GE(threads.size(), static_cast<size_t>(kPasses));
  for (const auto& id : threads) {
    EXPECT_EQ(id, threads.front());
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

// Traced: now 3ms gives missed 0, clamped to 1, so 10ms. Now 35ms gives missed 3 and due 30ms, at
// or before now. From 30ms at 36ms, missed is 0, so 40ms, on the original phase.
TEST(PeriodicTask, MissedTicksAreHeldOnceThenDroppedKeepingThePhase) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0{};
  const std::chrono::nanoseconds interval = 10ms;
  // A quick pass: the next tick one interval after the one served.
  EXPECT_EQ(detail::NextTick(t0, t0 + 3ms, interval), t0 + 10ms);
  // A pass that outlasted three ticks: one is due at once...
  const auto held = detail::NextTick(t0, t0 + 35ms, interval);
  EXPECT_LE(held, t0 + 35ms);
  // ...and after it the ticker is back on its phase, the other two dropped.
  EXPECT_EQ(detail::NextTick(held, t0 + 36ms, interval), t0 + 40ms);
}

// Destroying the unique_ptr requests the loop's stop and joins the thread. By the closing brace,
// Stop has run and wg is back to 0.
TEST(PeriodicTask, DestroyingAStartedTaskEndsItsLoop) {
  auto task = std::make_shared<FakeTask>();
  WaitGroup wg;
  {
    auto periodic = NewPeriodicTask("owned", task, kNeverTicks);
    periodic->Start(Context::Background(), wg);
    EXPECT_EQ(wg.Count(), 1);
  }
  EXPECT_EQ(wg.Count(), 0);
  EXPECT_EQ(task->Stops(), 1);
  EXPECT_EQ(task->Runs(), 0);
}

}  // namespace
}  // namespace plo::runner
