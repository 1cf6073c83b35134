#include "internal/measurements/store.h"

#include <fmt/format.h>

#include <mutex>

#include "lib/base/strings.h"
#include "lib/logging/log.h"

namespace plo::measurements {

Store::Store() : lastReceivedMeasurement_(Clock::now()) {}

void Store::Add(std::string_view key, std::string_view value, bool status) {
  const Update update{.Key = key, .Value = value, .Status = status};
  AddAll({&update, 1});
}

void Store::AddAll(std::span<const Update> updates) {
  if (log::Enabled(log::Level::Debug)) {
    for (const Update& update : updates) {
      std::string quoted;
      AppendQuoted(update.Value, quoted);
      log::Debug("Adding measurement {} with value {}:{}", update.Key, quoted, update.Status);
    }
  }
  std::unique_lock lock(mutex_);
  for (const Update& update : updates) {
    auto it = measurementsStore_.find(update.Key);
    if (it == measurementsStore_.end()) {
      measurementsStore_.emplace(std::string(update.Key),
                                 Measurement{std::string(update.Value), update.Status});
      continue;
    }
    it->second.Value.assign(update.Value);
    it->second.Status = update.Status;
  }
}

Result<Measurement> Store::GetMeasurement(std::string_view key) const {
  {
    std::shared_lock lock(mutex_);
    if (auto it = measurementsStore_.find(key); it != measurementsStore_.end()) return it->second;
  }
  return Fail(Error::New(fmt::format("couldn't find measurement with key '{}'", key)));
}

bool Store::IsEmpty() const {
  std::shared_lock lock(mutex_);
  return measurementsStore_.empty();
}

Store::Clock::time_point Store::GetLastMeasurementTime() const {
  std::shared_lock lock(mutex_);
  return lastReceivedMeasurement_;
}

Store::Clock::duration Store::TimeSinceLastMeasurement() const {
  return Clock::now() - GetLastMeasurementTime();
}

Store::ZonedTime Store::GetLastMeasurementZonedTime() const {
  std::shared_lock lock(mutex_);
  return {.time = lastReceivedMeasurement_, .offset = lastReceivedOffset_};
}

void Store::receivedNewMeasurement(Clock::time_point t,
                                   std::optional<std::chrono::minutes> offset) {
  std::unique_lock lock(mutex_);
  lastReceivedMeasurement_ = t;
  lastReceivedOffset_ = offset;
}

}  // namespace plo::measurements
