// What the outbox's units share: the wall clock in Unix milliseconds, as the store keeps times
// (and the milliseconds of a second, to show ages in seconds), and the outbox's logger.
#pragma once

#include <chrono>
#include <cstdint>

#include "lib/logging/log.h"

namespace plo::outbox::detail {

inline constexpr double kMillisecondsPerSecond = 1000;

inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "package": "outbox".
inline const log::Entry& Logger() {
  static const log::Entry kLogger = log::With("package", "outbox");
  return kLogger;
}

}  // namespace plo::outbox::detail
