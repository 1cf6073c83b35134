// The VQ client: one worker thread drains the envelope queue and sends each envelope to VQ as an
// HTTP request, strictly in queue order, over one kept-alive connection, behind the circuit
// breaker, retrying envelopes that ask for it. Every request is timed by a chain-monitoring
// client trace (ToKOVA_VQ_<path>_<status class>).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/channel.h"
#include "lib/base/error.h"
#include "lib/chainmonitoring/client_trace.h"
#include "lib/vqclient/breaker.h"
#include "lib/vqclient/config.h"
#include "lib/vqclient/envelope.h"

namespace plo::vqclient {

// The client's name in its log lines and its breaker's.
inline constexpr std::string_view kClientName = "VQ";
// Consecutive failed attempts that open the breaker.
inline constexpr uint32_t kCircuitBreakerConsecutiveFailures = 5;

// What one request to VQ ended with: an error (empty on 200 and 204) and, when VQ answered with
// a status other than those, the status.
struct RequestResult {
  Error err;
  int status = 0;
};

// An HTTP/1.1 client for one host and port that keeps its connection open between requests.
// Each Do is bounded as a whole by the timeout; the trace's hooks fire where the client really
// resolves, connects and obtains (or reuses) its connection. Not thread-safe: one request at a
// time.
class HTTPClient {
 public:
  struct Response {
    int status = 0;
    // When the status line and headers had arrived: the end of the traced time.
    std::chrono::steady_clock::time_point headerAt;
  };

  HTTPClient(URL url, std::chrono::nanoseconds timeout);

  // method to target (a path, escaped) with a JSON body; the body of the answer is read and
  // dropped. A kept-alive connection that the peer closed while idle is replaced once.
  Result<Response> Do(std::string_view method, std::string_view target, std::string_view body,
                      chainmonitoring::HttpClientTrace& trace);

 private:
  // One exchange on the current connection, opening one first when there is none. stale is set
  // when it failed on a reused connection before any of the answer arrived.
  Result<Response> exchange(std::string_view method, std::string_view target, std::string_view body,
                            chainmonitoring::HttpClientTrace& trace,
                            std::chrono::steady_clock::time_point deadline, bool& stale);
  Error connect(chainmonitoring::HttpClientTrace& trace,
                std::chrono::steady_clock::time_point deadline);
  // Runs the io_context until done is set; past the deadline the pending operation is aborted
  // and completes with an error.
  void runUntil(const bool& done, std::chrono::steady_clock::time_point deadline);
  void closeConnection();

  const URL url_;
  const std::string hostHeader_;
  const std::chrono::nanoseconds timeout_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::resolver resolver_{io_};
  boost::beast::tcp_stream stream_{io_};
  boost::beast::flat_buffer buffer_;
  bool connected_ = false;  // stream_ holds a connection that may be reused
};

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
                                                   Channel<int>* stateChannel);
  Client(Config config, URL url, EnvelopeQueue& queue, Channel<int>* stateChannel);

  void worker(std::stop_token stop);
  void sendWithRetry(const Envelope& envelope, const std::string& body, std::stop_token stop);
  // One attempt through the breaker: empty on success.
  Error sendAttempt(const Envelope& envelope, const std::string& body);
  RequestResult request(const Envelope& envelope, const std::string& body);
  void updateState();
  std::chrono::nanoseconds timeout() const;

  const Config config_;
  const URL url_;
  EnvelopeQueue& queue_;
  Channel<int>* const stateChannel_;  // optional

  mutable std::shared_mutex lock_;  // guards state_ and circuitBreakerConsecutiveFailures_
  int state_ = 0;
  uint32_t circuitBreakerConsecutiveFailures_ = kCircuitBreakerConsecutiveFailures;

  // Created by Start, used only by the worker.
  std::unique_ptr<CircuitBreaker> breaker_;
  std::unique_ptr<HTTPClient> http_;
  std::jthread worker_;  // declared last: joined before the members above go away
};

// A client for VQ at config's URL reading queue; stateChannel (may be null) receives every change
// of State. Fails with GetURL's error.
Result<std::unique_ptr<Client>> NewClient(Config config, EnvelopeQueue& queue,
                                          Channel<int>* stateChannel = nullptr);

// The request path for an envelope path: repeated slashes and dot segments removed, a trailing
// slash of path kept, always starting with "/".
std::string JoinPath(std::string_view path);

}  // namespace plo::vqclient
