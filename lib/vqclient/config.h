// The `vq` section of the configuration file, as the VQ client takes it, and the base URL made
// from it. The loader fills it verbatim; the client applies the defaults.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "lib/base/error.h"

namespace plo::vqclient {

inline constexpr std::chrono::seconds kDefaultTimeout{1};
inline constexpr std::chrono::seconds kDefaultCircuitBreakerTimeout{30};

// An absolute http URL without path: where VQ listens.
struct URL {
  std::string Host;
  uint16_t Port = 0;
};

struct Config {
  std::string Host;  // VQ host name or address; required
  int64_t Port = 0;  // VQ port; required, not 0
  // One request's time limit, and the wait between retries; absent: kDefaultTimeout.
  std::optional<std::chrono::nanoseconds> Timeout = std::nullopt;
  // How long the breaker stays open; absent: kDefaultCircuitBreakerTimeout.
  std::optional<std::chrono::nanoseconds> CircuitBreakerTimeout = std::nullopt;

  // "host cannot be empty", then "port cannot be zero"; a host or port that cannot form an
  // http URL fails with the parse error.
  Result<URL> GetURL() const;
};

}  // namespace plo::vqclient
