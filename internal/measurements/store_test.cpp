#include "internal/measurements/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/base/testing/error_matchers.h"
#include "lib/logging/testing/capture.h"

namespace plo::measurements {
namespace {

TEST(Store, MissingKeyIsAnErrorNamingTheKey) {
  Store store;
  auto m = store.GetMeasurement("Speed");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "couldn't find measurement with key 'Speed'");
}

TEST(Store, AddReplacesValueAndStatusTogether) {
  Store store;
  EXPECT_TRUE(store.IsEmpty());
  store.Add("Speed", "12", true);
  store.Add("Speed", "0.5", false);
  store.Add("speed", "7", true);  // keys are case-sensitive
  EXPECT_FALSE(store.IsEmpty());
  EXPECT_EQ(store.GetMeasurement("Speed").value(), (Measurement{"0.5", false}));
  EXPECT_EQ(store.GetMeasurement("speed").value(), (Measurement{"7", true}));
}

TEST(Store, AddAllWritesInOrderAsAddWould) {
  Store store;
  store.Add("Speed", "12", true);
  const std::vector<Store::Update> updates = {
      {.Key = "Speed", .Value = "13", .Status = false},    // an existing entry
      {.Key = "Door", .Value = "true", .Status = true},    // a new one
      {.Key = "Door", .Value = "false", .Status = false},  // the later update wins
  };
  store.AddAll(updates);
  EXPECT_EQ(store.GetMeasurement("Speed").value(), (Measurement{"13", false}));
  EXPECT_EQ(store.GetMeasurement("Door").value(), (Measurement{"false", false}));
  store.AddAll({});
  EXPECT_EQ(store.GetMeasurement("Door").value(), (Measurement{"false", false}));
}

// Batches usually repeat their keys in the same order; each update must still reach its own
// entry when they do not.
TEST(Store, BatchesInAnyOrderReachTheirOwnEntries) {
  Store store;
  const std::vector<Store::Update> first = {{.Key = "A", .Value = "1", .Status = true},
                                            {.Key = "B", .Value = "2", .Status = true}};
  const std::vector<Store::Update> swapped = {{.Key = "B", .Value = "3", .Status = false},
                                              {.Key = "A", .Value = "4", .Status = true},
                                              {.Key = "C", .Value = "5", .Status = true}};
  store.AddAll(first);
  store.AddAll(swapped);
  EXPECT_EQ(store.GetMeasurement("A").value(), (Measurement{"4", true}));
  EXPECT_EQ(store.GetMeasurement("B").value(), (Measurement{"3", false}));
  store.Add("C", "7", true);
  store.AddAll(first);
  EXPECT_EQ(store.GetMeasurement("A").value(), (Measurement{"1", true}));
  EXPECT_EQ(store.GetMeasurement("B").value(), (Measurement{"2", true}));
  EXPECT_EQ(store.GetMeasurement("C").value(), (Measurement{"7", true}));
}

TEST(Store, SnapshotTimeStartsAtCreationAndFollowsTheIntake) {
  auto before = Store::Clock::now();
  Store store;
  EXPECT_GE(store.GetLastMeasurementTime(), before);
  auto earlier = before - std::chrono::hours(1);
  store.ReceivedNewMeasurement(earlier);  // moving backwards is accepted
  EXPECT_EQ(store.GetLastMeasurementTime(), earlier);
  // The age counts from the arrival, whatever time TCMS stamped: an hour behind or ahead of the
  // local clock, the snapshot that just arrived is seconds old, never an hour or less than none.
  EXPECT_LT(store.TimeSinceLastMeasurement(), std::chrono::minutes(1));
  auto ahead = Store::Clock::now() + std::chrono::hours(1);
  store.ReceivedNewMeasurement(ahead);
  EXPECT_EQ(store.GetLastMeasurementTime(), ahead);
  EXPECT_GE(store.TimeSinceLastMeasurement(), std::chrono::steady_clock::duration::zero());
}

TEST(Store, SnapshotTimeKeepsTheOffsetTCMSWroteItIn) {
  Store store;
  EXPECT_FALSE(store.GetLastMeasurementZonedTime().Offset.has_value());  // local zone
  const auto t = Store::Clock::now();
  store.ReceivedNewMeasurement(t, std::chrono::hours(2));
  const Store::ZonedTime zoned = store.GetLastMeasurementZonedTime();
  EXPECT_EQ(zoned.Time, t);
  EXPECT_EQ(zoned.Offset, std::chrono::hours(2));
}

TEST(Store, AddLogsTheValueQuotedBeforeStoring) {
  log::Capture capture(log::Level::Debug);
  Store store;
  store.Add("Destination", "Gare \"Nord\"\n", true);
  EXPECT_EQ(
      capture.Count("Adding measurement Destination with value \"Gare \\\"Nord\\\"\\n\":true"), 1u);
}

// Writers alternate two (value, status) pairs; a reader must never see a value with the other
// pair's status. The writers keep going until the reader has read a good number of times, so
// reads and writes overlap however the threads are scheduled.
TEST(Store, ConcurrentWritersNeverTearAMeasurement) {
  constexpr int kWrites = 20000;
  constexpr int kMinReads = 1000;
  Store store;
  store.Add("Door", "open-long-enough-to-need-an-allocation", true);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::jthread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWrites || reads.load() < kMinReads; ++i) {
        if ((i + w) % 2 == 0) {
          store.Add("Door", "open-long-enough-to-need-an-allocation", true);
        } else {
          store.Add("Door", "shut", false);
        }
      }
    });
  }
  std::jthread reader([&] {
    while (!stop) {
      auto m = store.GetMeasurement("Door");
      ASSERT_OK(m);
      ASSERT_EQ(m->Status, m->Value != "shut") << m->Value;
      ++reads;
    }
  });
  writers.clear();
  stop = true;
  reader.join();
  EXPECT_GE(reads.load(), kMinReads);
}

}  // namespace
}  // namespace plo::measurements
