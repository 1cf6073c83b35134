// What every sending component holds of the service's one long-lived AMQP 1.0 connection: the
// Connection interface, its error values and the sender options. A send either succeeds (the
// broker accepted the message in time) or fails at once with an error that says whether there is
// no connection, whether the connection was closed for good, or whether the send itself failed.
// A message of a numbered stream may be sent in two steps (SendNumbered), for a connection that
// fixes its place before its outcome. The implementation on Qpid Proton is AMQPConnection
// (amqp_connection.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <proton/message.hpp>
#include <string_view>
#include <utility>

#include "lib/amqp/sender_options.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace plo::amqp {

// Every error of the connection is, or wraps, one of these.
extern const Error ErrSend;            // "failed to send amqp message on address"
extern const Error ErrNoConnection;    // "no connection established with AMQP server"
extern const Error ErrDestroyed;       // "amqp connection instance destroyed"
extern const Error ErrMaxTimeoutsHit;  // "max timeouts hit"
extern const Error ErrAMQPError;       // "amqp error detected"
// Wrapped by a failed send whose message the broker rejected (not released or modified): sending
// the same message again is refused again.
extern const Error ErrRejected;  // "message rejected by peer"
// Wrapped, beside the error itself, by a failed send whose message may still reach the broker:
// its transfer was written before the send timed out or the connection or link was lost. A send
// refused before any transfer left (no connection, link refused, message rejected or released)
// does not carry it. Wrapping it leaves the error's text as it was.
extern const Error ErrOutcomeUnknown;  // "amqp send outcome unknown"

// err, marked as a send whose outcome is unknown.
Error OutcomeUnknown(const Error& err);

// A message that carries the next number of a numbered stream of messages (shore::Sequence),
// sent while the stream's turn is held.
struct Numbered {
  std::string_view Stream;  // names the numbering; unique among the service's streams
  int64_t Number = 0;       // the number the message carries
  // Called by a connection at most once, from any thread, as soon as the message's number is
  // used up whatever happens next: when its place among the messages of its link is fixed before
  // its outcome (a connection that keeps messages), or when the broker accepted it. The stream's
  // turn then passes on while the sender is still being woken. Never called once SendNumbered
  // returned.
  std::function<void()> Placed;
};

// A numbered send that a connection started without blocking (Connection::StartNumbered), whose
// outcome is still to come.
class StartedSend {
 public:
  virtual ~StartedSend() = default;
  // Waits for the outcome and returns it as SendNumbered would have; called once, on a thread
  // that may block. ctx bounds the wait as it bounds a send.
  virtual Error Await(const Context& ctx) = 0;
};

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
  // failure wraps ErrSend, and ErrOutcomeUnknown too when the message may still arrive. A failed
  // send is not retried.
  virtual Error SendWithOpts(const Context& ctx, std::string_view name, std::string_view address,
                             proton::message message, std::optional<SenderOptions> options) = 0;
  // How long one send may wait for the broker's settlement.
  virtual std::chrono::nanoseconds SendTimeout() const = 0;

  // SendWithOpts for a message of a numbered stream; a connection that learns early that the
  // number is used up calls numbered.Placed. By default the send is SendWithOpts and Placed is
  // never called: the stream's turn covers the whole send.
  virtual Error SendNumbered(const Context& ctx, std::string_view name, std::string_view address,
                             proton::message message, std::optional<SenderOptions> options,
                             const Numbered& /*numbered*/) {
    return SendWithOpts(ctx, name, address, std::move(message), std::move(options));
  }
  // SendNumbered in two steps, for the thread that passes a stream's turn on, which must not
  // block (it may be the connection's own, having just learnt that the previous message was
  // accepted): starts the send and returns it, taking the message, when that needs no waiting
  // (the connection is up and the link open); otherwise returns nothing and leaves the message,
  // and the stream's next sender sends it with SendNumbered. settled is called, from any thread,
  // once the outcome is in (after numbered.Placed), and has returned before Await can return;
  // never once Await returned. None by default.
  virtual std::unique_ptr<StartedSend> StartNumbered(const Context& /*ctx*/,
                                                     std::string_view /*name*/,
                                                     proton::message& /*message*/,
                                                     const Numbered& /*numbered*/,
                                                     std::function<void()> /*settled*/) {
    return nullptr;
  }
  // The last number a numbered stream used in an earlier run, for a connection that keeps
  // messages across runs; none by default.
  virtual std::optional<int64_t> LastNumber(std::string_view /*stream*/) { return std::nullopt; }
};

}  // namespace plo::amqp
