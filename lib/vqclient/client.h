// The VQ client: one worker thread drains the envelope queue and sends each envelope to VQ as an
// HTTP request, strictly in queue order, over one kept-alive connection, behind the circuit
// breaker, retrying envelopes that ask for it. Every request is timed by a chain-monitoring
// client trace (ToKOVA_VQ_<path>_<status class>).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/mutex.h"
#include "lib/chainmonitoring/client_trace.h"
#include "lib/chainmonitoring/spooler.h"
#include "lib/vqclient/breaker.h"
#include "lib/vqclient/config.h"
#include "lib/vqclient/envelope.h"
#include "lib/vqclient/http_client.h"

namespace plo::vqclient {

// The client's name in its log lines and its breaker's.
inline constexpr std::string_view kClientName = "VQ";
// Consecutive failed attempts that open the breaker.
inline constexpr uint32_t kCircuitBreakerConsecutiveFailures = 5;

class Client {
 public:
  // Stops the worker if it still runs.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Logs "Starting VQ client", creates the breaker and the HTTP client and starts the worker.
  void Start();
  // Ends the worker at its next wait (a request in flight is bounded by the timeout); envelopes
  // still queued stay unsent. Idempotent.
  void Stop();

  // 1 when the breaker was not open after the last attempt, 0 before the first and when it was.
  int State() const;

 private:
  friend Result<std::unique_ptr<Client>> NewClient(Config config, EnvelopeQueue& queue,
                                                   chainmonitoring::Spooler& spooler);
  Client(Config config, URL url, EnvelopeQueue& queue, chainmonitoring::Spooler& spooler);

  void Worker(std::stop_token stop);
  void SendWithRetry(const Envelope& envelope, const std::string& body, std::stop_token stop);
  // One attempt through the breaker: empty on success.
  Error SendAttempt(const Envelope& envelope, const std::string& body);
  // The status VQ answered with, or why there was none.
  Result<int> Request(const Envelope& envelope, const std::string& body);
  void UpdateState();
  std::chrono::nanoseconds Timeout() const;

  const Config config_;
  const URL url_;
  EnvelopeQueue& queue_;
  chainmonitoring::Spooler& spooler_;  // times every request

  mutable SharedMutex lock_;
  int state_ PLO_GUARDED_BY(lock_) = 0;
  uint32_t circuitBreakerConsecutiveFailures_ PLO_GUARDED_BY(lock_) =
      kCircuitBreakerConsecutiveFailures;

  // Created by Start, used only by the worker.
  std::unique_ptr<CircuitBreaker> breaker_;
  std::unique_ptr<HTTPClient> http_;
  std::jthread worker_;  // declared last: joined before the members above go away
};

// A client for VQ at config's URL reading queue, timing its requests in the spooler's store
// (queue and spooler must outlive it). Fails with GetURL's error, then with ValidateTimeout's.
Result<std::unique_ptr<Client>> NewClient(Config config, EnvelopeQueue& queue,
                                          chainmonitoring::Spooler& spooler);

// One request of the worker: envelope's method to its path (joined, then escaped) with body, timed
// by a client trace (ToKOVA_VQ and the joined path). The status VQ answered with, or why there was
// none.
Result<int> TracedRequest(HTTPClient& http, chainmonitoring::Spooler& spooler,
                          const Envelope& envelope, std::string_view body);

// The request path for an envelope path: repeated slashes and dot segments removed, a trailing
// slash of path kept, always starting with "/".
std::string JoinPath(std::string_view path);

}  // namespace plo::vqclient
