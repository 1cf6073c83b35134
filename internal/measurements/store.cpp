#include "internal/measurements/store.h"

#include <fmt/format.h>

#include <mutex>

#include "lib/logging/log.h"

namespace plo::measurements {

namespace {

// The value as a double-quoted literal with escapes, for the debug line of Add.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

Store::Store() : lastReceivedMeasurement_(Clock::now()) {}

void Store::Add(std::string_view key, std::string_view value, bool status) {
  if (log::Enabled(log::Level::Debug)) {
    log::Debug("Adding measurement {} with value {}:{}", key, Quoted(value), status);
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

void Store::receivedNewMeasurement(Clock::time_point t) {
  std::unique_lock lock(mutex_);
  lastReceivedMeasurement_ = t;
}

}  // namespace plo::measurements
