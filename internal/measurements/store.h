// The latest value of every measurement TCMS reported, keyed by channel name, with the time of
// the last snapshot. One store per process; written by the intake, read by the periodic senders
// and the state tasks. Nothing is ever removed.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/mutex.h"
#include "lib/base/string_hash.h"

namespace plo::measurements {

struct Measurement {
  std::string Value;    // the text form the intake made
  bool Status = false;  // the validity flag TCMS sent

  bool operator==(const Measurement&) const = default;
};

// The names under which the intake stores a snapshot's own fields (before channel-name mapping).
inline constexpr std::string_view kDestination = "Destination";
inline constexpr std::string_view kDestinationStatus = "Destination_status";
inline constexpr std::string_view kOperationalMode = "Operational_mode";
inline constexpr std::string_view kTrainSetNumber1 = "TrainSetNumber_TrainSet_1";
inline constexpr std::string_view kOrientationTrainset1 = "Orientation_Trainset_1";
inline constexpr std::string_view kTrainSetNumber2 = "TrainSetNumber_TrainSet_2";
inline constexpr std::string_view kOrientationTrainset2 = "Orientation_Trainset_2";
inline constexpr std::string_view kTrainSetNumber3 = "TrainSetNumber_TrainSet_3";
inline constexpr std::string_view kOrientationTrainset3 = "Orientation_Trainset_3";

class Store {
 public:
  using Clock = std::chrono::system_clock;

  // An empty store whose snapshot time is now.
  Store();

  // Inserts or replaces the entry of key; an existing entry is overwritten in place, reusing
  // its text's capacity.
  void Add(std::string_view key, std::string_view value, bool status);

  // One value for AddAll.
  struct Update {
    std::string_view Key;
    std::string_view Value;
    bool Status = false;
  };
  // Adds every update in order, as Add would one after the other, under one lock: a snapshot
  // writes a thousand values at once.
  void AddAll(std::span<const Update> updates);

  // A copy of the entry; for an absent key an empty Measurement and
  // "couldn't find measurement with key '<key>'".
  Result<Measurement> GetMeasurement(std::string_view key) const;

  bool IsEmpty() const;
  Clock::time_point GetLastMeasurementTime() const;
  // The last snapshot time with the offset from UTC TCMS wrote it in; no offset (the service's
  // local zone) for the creation time.
  struct ZonedTime {
    Clock::time_point Time;
    std::optional<std::chrono::minutes> Offset;
  };
  ZonedTime GetLastMeasurementZonedTime() const;
  // How long ago the last snapshot arrived (its time was recorded), by the monotonic clock: a
  // snapshot time ahead of or behind the local clock, or a change of the wall clock, does not
  // change how old the data is. Since construction while no snapshot arrived.
  std::chrono::steady_clock::duration TimeSinceLastMeasurement() const;

  // Replaces the snapshot time, without checking that it moves forward, and takes now as the
  // snapshot's arrival. For the intake.
  void ReceivedNewMeasurement(Clock::time_point t,
                              std::optional<std::chrono::minutes> offset = std::nullopt);

 private:
  mutable SharedMutex mutex_;
  std::unordered_map<std::string, Measurement, StringHash, std::equal_to<>> measurementsStore_
      PLO_GUARDED_BY(mutex_);
  // The entries the last batches wrote, by position in the batch (the first
  // kRememberedPositions): a train sends the same names in the same order in every snapshot, so
  // an update whose key is the one remembered at its position finds its entry without a hash
  // lookup. Keys and entries stay where they are, since nothing is ever removed.
  std::vector<std::pair<std::string_view, Measurement*>> lastBatch_ PLO_GUARDED_BY(mutex_);
  Clock::time_point lastReceivedMeasurement_ PLO_GUARDED_BY(mutex_);
  std::optional<std::chrono::minutes> lastReceivedOffset_ PLO_GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point lastArrival_ PLO_GUARDED_BY(mutex_);
};

}  // namespace plo::measurements
