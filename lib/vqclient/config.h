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
  std::string Host;  // a name or an address; an IPv6 address without brackets
  uint16_t Port = 0;

  // "host:port", an IPv6 address in brackets and without its zone ("[::1]:8090"): the Host
  // header and the URL's authority.
  std::string Authority() const;
};

struct Config {
  std::string Host;  // VQ host name or address; required
  int64_t Port = 0;  // VQ port; required, not 0
  // One request's time limit, and the wait between retries; absent: kDefaultTimeout.
  std::optional<std::chrono::nanoseconds> Timeout = std::nullopt;
  // How long the breaker stays open; absent: kDefaultCircuitBreakerTimeout.
  std::optional<std::chrono::nanoseconds> CircuitBreakerTimeout = std::nullopt;

  // "host cannot be empty", then "port cannot be zero"; a host or port that cannot form an
  // http URL fails with the parse error. An IPv6 address may be given bare or in brackets.
  Result<URL> GetURL() const;
  // "vq.timeout is <value>: ..." when Timeout is set to zero or below: every request would fail
  // at once and open the breaker.
  Error ValidateTimeout() const;
};

}  // namespace plo::vqclient
