// The service's AMQP 1.0 connection on Qpid Proton C++: one connection and session to the
// configured broker, one cached sender link per name, and a background task that re-establishes a
// broken connection with a fixed back-off. Senders see it through the Connection interface
// (connection.h); Proton, the logger and the connection's state stay behind a pointer.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/amqp/config.h"
#include "lib/amqp/connection.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/waitgroup.h"

namespace plo::amqp {

// The back-off of the reconnection task after a failed attempt, in this order; the last entry
// repeats. While connected the task checks the state every retryTimeouts[0].
inline constexpr std::array<std::chrono::milliseconds, 4> kRetryTimeouts = {
    std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
    std::chrono::milliseconds(2000), std::chrono::milliseconds(5000)};

// The TLS key-log file written when debug_tls is set for an amqps endpoint.
inline constexpr std::string_view kTLSKeyLogFile = "/tmp/tls-secrets.txt";

class AMQPConnection;

namespace detail {

// The sender options of a link for address: the caller's, or empty ones; an address that begins
// with "pubsub" gets the target capability "topic" appended.
SenderOptions GetSenderOptions(std::string_view address, std::optional<SenderOptions> options);

// Classifies a failed send or link creation and decides whether the connection counts as
// broken: a cancellation passes unchanged; a time-out breaks it after maxTimeouts consecutive
// ones (then wrapped in ErrMaxTimeoutsHit); anything else breaks it at once (wrapped in
// ErrAMQPError).
Error CheckForConnectionError(AMQPConnection& conn, const Error& err);

}  // namespace detail

class AMQPConnection final : public Connection {
 public:
  ~AMQPConnection() override;
  AMQPConnection(const AMQPConnection&) = delete;
  AMQPConnection& operator=(const AMQPConnection&) = delete;

  Error Close() override;
  Error IsOperational() override;
  Error SendWithOpts(const Context& ctx, std::string_view name, std::string_view address,
                     proton::message message, std::optional<SenderOptions> options) override;
  // Calls numbered.Placed as soon as the broker accepted the message.
  Error SendNumbered(const Context& ctx, std::string_view name, std::string_view address,
                     proton::message message, std::optional<SenderOptions> options,
                     const Numbered& numbered) override;
  // Starts the send when the connection is up and the link under name is open; the send's
  // deadline is ctx's, or the send time-out from now.
  std::unique_ptr<StartedSend> StartNumbered(const Context& ctx, std::string_view name,
                                             proton::message& message, const Numbered& numbered,
                                             std::function<void()> settled) override;
  std::chrono::nanoseconds SendTimeout() const override;

  // The endpoint as it may be logged: the password masked.
  const std::string& MaskedEndpoint() const;

 private:
  class Impl;
  friend Result<std::shared_ptr<AMQPConnection>> NewAMQPConnection(const Context& ctx,
                                                                   WaitGroup& wg,
                                                                   const Config& config);
  friend Error detail::CheckForConnectionError(AMQPConnection& conn, const Error& err);
  explicit AMQPConnection(std::unique_ptr<Impl> impl);

  const std::unique_ptr<Impl> impl_;
};

// Builds the connection and tries the first connect; an unreachable broker is not an error (the
// connection starts unconnected and the reconnection task, which joins wg until ctx ends or the
// connection is closed, connects it later). Fails only for configuration that cannot be applied:
// an amqps endpoint named by IP address (CheckTLSHost), "azuresb configuration failed",
// "tsldebug configuration failed".
Result<std::shared_ptr<AMQPConnection>> NewAMQPConnection(const Context& ctx, WaitGroup& wg,
                                                          const Config& config);

}  // namespace plo::amqp
