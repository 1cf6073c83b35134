// The service's one long-lived AMQP 1.0 connection, shared by every component that sends. A send
// either succeeds (the broker accepted the message in time) or fails at once with an error that
// says whether there is no connection, whether the connection was closed for good, or whether the
// send itself failed; a background task re-establishes a broken connection with a fixed back-off.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <proton/connection_options.hpp>
#include <proton/message.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/amqp/config.h"
#include "lib/amqp/sender_options.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/waitgroup.h"
#include "lib/logging/log.h"

namespace plo::amqp {

namespace client {
class Engine;
class Conn;
class Session;
class Sender;
}  // namespace client

// Every error of the connection is, or wraps, one of these.
extern const Error ErrSend;            // "failed to send amqp message on address"
extern const Error ErrNoConnection;    // "no connection established with AMQP server"
extern const Error ErrDestroyed;       // "amqp connection instance destroyed"
extern const Error ErrMaxTimeoutsHit;  // "max timeouts hit"
extern const Error ErrAMQPError;       // "amqp error detected"

// What every sending component holds. Safe to call from any number of threads at once.
class Connection {
 public:
  virtual ~Connection() = default;

  // Marks the connection destroyed for good and tears down links, session and transport.
  // Returns the close failures joined, or success.
  virtual Error Close() = 0;
  // ErrDestroyed after Close, ErrNoConnection while not connected, otherwise success.
  virtual Error IsOperational() = 0;
  // Sends message to address on the sender link cached under name (created on the first send
  // under that name, with address and options; later sends reuse it whatever they pass). ctx
  // bounds the link creation; the send is additionally bounded by the send time-out. Returns
  // ErrNoConnection or ErrDestroyed unwrapped when the connection is not usable; every other
  // failure wraps ErrSend. A failed send is not retried.
  virtual Error SendWithOpts(const Context& ctx, std::string_view name, std::string_view address,
                             proton::message message, std::optional<SenderOptions> options) = 0;
};

// The back-off of the reconnection task after a failed attempt, in this order; the last entry
// repeats. While connected the task checks the state every retryTimeouts[0].
inline constexpr std::array<std::chrono::milliseconds, 4> retryTimeouts = {
    std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
    std::chrono::milliseconds(2000), std::chrono::milliseconds(5000)};

// The TLS key-log file written when debug_tls is set for an amqps endpoint.
inline constexpr std::string_view kTLSKeyLogFile = "/tmp/tls-secrets.txt";

// The sender options of a link for address: the caller's, or empty ones; an address that begins
// with "pubsub" gets the target capability "topic" appended.
SenderOptions getSenderOptions(std::string_view address, std::optional<SenderOptions> options);

class AMQPConnection final : public Connection {
 public:
  ~AMQPConnection() override;
  AMQPConnection(const AMQPConnection&) = delete;
  AMQPConnection& operator=(const AMQPConnection&) = delete;

  Error Close() override;
  Error IsOperational() override;
  Error SendWithOpts(const Context& ctx, std::string_view name, std::string_view address,
                     proton::message message, std::optional<SenderOptions> options) override;

  // Classifies a failed send or link creation and decides whether the connection counts as
  // broken: a cancellation passes unchanged; a time-out breaks it after maxTimeouts consecutive
  // ones (then wrapped in ErrMaxTimeoutsHit); anything else breaks it at once (wrapped in
  // ErrAMQPError). Public for the tests of the classification.
  Error checkForConnectionError(const Error& err);

  // The endpoint as it may be logged: the password masked.
  const std::string& MaskedEndpoint() const { return maskedEndpoint_; }

 private:
  friend Result<std::shared_ptr<AMQPConnection>> NewAMQPConnection(const Context& ctx,
                                                                   WaitGroup& wg,
                                                                   const Config& config);
  AMQPConnection(const Config& config, std::string endpoint, std::string dialAddress,
                 proton::connection_options options);

  Error connect(const Context& ctx);
  Error establishConnection(const Context& ctx);
  Error establishSession(const Context& ctx);
  Result<std::shared_ptr<client::Sender>> getOrCreateSender(const Context& ctx,
                                                            std::string_view name,
                                                            std::string_view address,
                                                            std::optional<SenderOptions> options);
  std::shared_ptr<client::Sender> getSender(std::string_view name);
  void setSender(std::string_view name, std::shared_ptr<client::Sender> sender);
  void markConnectionClosed();
  void reconnectionLoop(Context ctx, WaitGroup& wg);
  Error reconnect();
  Error closeCurrentConnections();

  // conn_ and session_ change only under lifecycleMutex_ and while connected_ is false with no
  // send in flight, so a send that saw connected_ true may read them without a lock.
  std::shared_ptr<client::Conn> conn_;
  std::shared_ptr<client::Session> session_;
  std::map<std::string, std::shared_ptr<client::Sender>, std::less<>> senders_;  // sendersLock_
  std::atomic<bool> connected_{false};
  std::atomic<bool> destroyed_{false};
  std::atomic<int64_t> timeouts_{0};
  const int64_t maxTimeouts_;
  const std::string endpoint_;
  const std::string maskedEndpoint_;
  const std::string dialAddress_;  // endpoint_ without user information
  const std::chrono::nanoseconds sendTimeout_;
  const proton::connection_options connectionOptions_;  // built once, used by every dial
  std::shared_mutex sendersLock_;
  WaitGroup operationCalls_;  // sends in flight

  const log::Entry logger_;        // "package": "qzamqp"
  const log::Entry brokerLogger_;  // logger_ with "endpoint": maskedEndpoint_
  std::unique_ptr<client::Engine> engine_;
  // Serialises connect, closeCurrentConnections and Close: the reconnection task and Close
  // never tear down or build up the transport at the same time.
  std::mutex lifecycleMutex_;
  std::mutex wakeMutex_;              // guards nothing; pairs with wake_
  std::condition_variable_any wake_;  // wakes the reconnection task when Close is called
  std::jthread reconnection_;
};

// Builds the connection and tries the first connect; an unreachable broker is not an error (the
// connection starts unconnected and the reconnection task, which joins wg until ctx ends or the
// connection is closed, connects it later). Fails only for configuration that cannot be applied:
// "azuresb configuration failed", "tsldebug configuration failed".
Result<std::shared_ptr<AMQPConnection>> NewAMQPConnection(const Context& ctx, WaitGroup& wg,
                                                          const Config& config);

}  // namespace plo::amqp
