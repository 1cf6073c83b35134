#include "internal/measurements/store.h"

#include <fmt/format.h>

#include <mutex>

#include "lib/base/strings.h"
#include "lib/logging/log.h"

namespace plo::measurements {

Store::Store() : lastReceivedMeasurement_(Clock::now()) {}

void Store::Add(std::string_view key, std::string_view value, bool status) {
  if (log::Enabled(log::Level::Debug)) {
    std::string quoted;
    AppendQuoted(value, quoted);
    log::Debug("Adding measurement {} with value {}:{}", key, quoted, status);
  }
  std::unique_lock lock(mutex_);
  auto it = measurementsStore_.find(key);
  if (it == measurementsStore_.end()) {
    measurementsStore_.emplace(std::string(key), Measurement{std::string(value), status});
    return;
  }
  it->second.Value.assign(value);
  it->second.Status = status;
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
