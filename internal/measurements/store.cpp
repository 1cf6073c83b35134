/*
 * Implements Store behind one shared mutex: writes take it exclusively, reads take it shared.
 * Writes go through AddAll, which keeps, for each position in a batch, the key and entry the
 * previous batch wrote there. A batch that repeats the same keys in the same order therefore skips
 * the hash lookup. Snapshot times are kept next to the values under the same lock.
 */
#include "internal/measurements/store.h"

#include <fmt/format.h>

#include <algorithm>

#include "lib/base/mutex.h"
#include "lib/base/strings.h"
#include "lib/logging/log.h"

namespace plo::measurements {

namespace {

// Positions of a batch whose entries are remembered for the next one: more than a snapshot
// carries (about a thousand values), far less than a body could.
constexpr size_t kRememberedPositions = 4096;

}  // namespace

Store::Store()
    : lastReceivedMeasurement_(Clock::now()), lastArrival_(std::chrono::steady_clock::now()) {}

void Store::Add(std::string_view key, std::string_view value, bool status) {
  const Update update{.Key = key, .Value = value, .Status = status};
  // Add goes through AddAll as a one-element batch, so it also refreshes the remembered entry at
  // position 0.
  AddAll({&update, 1});
}

void Store::AddAll(std::span<const Update> updates) {
  // The values are quoted and logged before the lock is taken, and only when debug is enabled, so
  // writers never wait on logging.
  if (log::Enabled(log::Level::Debug)) {
    for (const Update& update : updates) {
      std::string quoted;
      AppendQuoted(update.Value, quoted);
      log::Debug("Adding measurement {} with value {}:{}", update.Key, quoted, update.Status);
    }
  }
  MutexLock lock(mutex_);
  // Only the first kRememberedPositions are remembered: with 5000 updates, positions 4096 to 4999
  // always take the hash lookup. lastBatch_ only grows, and a stale slot is harmless because its
  // key is compared first.
  const size_t remembered = std::min(updates.size(), kRememberedPositions);
  if (lastBatch_.size() < remembered) lastBatch_.resize(remembered, {{}, nullptr});
  for (size_t i = 0; i < updates.size(); ++i) {
    const Update& update = updates[i];
    Measurement* entry =
        i < remembered && lastBatch_[i].second != nullptr && lastBatch_[i].first == update.Key
            ? lastBatch_[i].second
            : nullptr;
    if (entry == nullptr) {
      auto it = measurementsStore_.find(update.Key);
      if (it == measurementsStore_.end()) {
        it = measurementsStore_.emplace(std::string(update.Key), Measurement{}).first;
      }
      entry = &it->second;
      // The map's key is remembered, not update.Key, because the caller's text may not outlive
      // this call.
      if (i < remembered) lastBatch_[i] = {it->first, entry};
    }
    // Value and status change under the same exclusive lock, so a reader never sees one without
    // the other.
    entry->Value.assign(update.Value);
    entry->Status = update.Status;
  }
}

Result<Measurement> Store::GetMeasurement(std::string_view key) const {
  {
    ReaderLock lock(mutex_);
    // The entry is copied while the reader lock is held; the error for a missing key is built
    // after the lock is released.
    if (auto it = measurementsStore_.find(key); it != measurementsStore_.end()) return it->second;
  }
  return Fail(Error::New(fmt::format("couldn't find measurement with key '{}'", key)));
}

bool Store::IsEmpty() const {
  ReaderLock lock(mutex_);
  return measurementsStore_.empty();
}

Store::Clock::time_point Store::GetLastMeasurementTime() const {
  ReaderLock lock(mutex_);
  return lastReceivedMeasurement_;
}

std::chrono::steady_clock::duration Store::TimeSinceLastMeasurement() const {
  ReaderLock lock(mutex_);
  return std::chrono::steady_clock::now() - lastArrival_;
}

Store::ZonedTime Store::GetLastMeasurementZonedTime() const {
  ReaderLock lock(mutex_);
  return {.Time = lastReceivedMeasurement_, .Offset = lastReceivedOffset_};
}

// A snapshot time earlier than the stored one is accepted. The arrival is always taken from the
// monotonic clock, whatever t is.
void Store::ReceivedNewMeasurement(Clock::time_point t,
                                   std::optional<std::chrono::minutes> offset) {
  MutexLock lock(mutex_);
  lastReceivedMeasurement_ = t;
  lastReceivedOffset_ = offset;
  lastArrival_ = std::chrono::steady_clock::now();
}

}  // namespace plo::measurements
