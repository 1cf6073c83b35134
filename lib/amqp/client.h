// The thin layer over Qpid Proton C++ that the connection stands on: one container running on
// one thread, and blocking handles for a transport connection, its session and its sender links.
// Every Proton object is created, used and released on the container thread only; the handles
// here post work to the connection's work_queue and wait for the outcome until their Context ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/message.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/sender.hpp>
#include <proton/session.hpp>
#include <proton/tracker.hpp>
#include <proton/work_queue.hpp>
#include <string>
#include <thread>

#include "lib/amqp/sender_options.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/mutex.h"

namespace plo::amqp::client {

// A one-shot outcome handed from the container thread to the thread that waits for it.
class Completion {
 public:
  Completion() = default;
  // onSuccess is called by a successful Set, then onSettled by any Set, in the setting thread,
  // before the waiter wakes. They run under this completion's lock (the one call out under a
  // lock, on purpose: that is what keeps them from running once a waiter that gave up called
  // Disarm), so they must be short and take no lock that is held while waiting on a completion
  // (Sequence's turn: a leaf lock).
  explicit Completion(std::function<void()> onSuccess, std::function<void()> onSettled = {})
      : onSuccess_(std::move(onSuccess)), onSettled_(std::move(onSettled)) {}
  // The first call wins; later calls are ignored. Thread-safe.
  void Set(Error err);
  // No later Set calls onSuccess or onSettled: their captures may go.
  void Disarm();
  // The outcome, or nothing when ctx ended first (cancelled or past its deadline) or the
  // earlier deadline passed.
  std::optional<Error> Wait(const Context& ctx,
                            std::optional<Context::Clock::time_point> deadline = std::nullopt);

 private:
  Mutex mutex_;
  CondVar ready_;
  bool done_ PLO_GUARDED_BY(mutex_) = false;
  Error err_ PLO_GUARDED_BY(mutex_);
  std::function<void()> onSuccess_ PLO_GUARDED_BY(mutex_);
  std::function<void()> onSettled_ PLO_GUARDED_BY(mutex_);
};

class Engine;
struct Wire;

// A send handed to the container thread, whose outcome is still to be awaited (Sender::Await).
struct PendingSend {
  std::shared_ptr<Completion> done;
  // Whether the message was handed to the link, or the caller gave up first: exactly one of the
  // two wins, so a caller that gave up knows whether anything of its message can have left.
  enum Stage { KQueued, KHanded, KGaveUp };
  std::shared_ptr<std::atomic<Stage>> stage;
};

// A sender link. Handles are shared; the link itself belongs to its connection.
class Sender {
 public:
  Sender(std::shared_ptr<Wire> wire, uint64_t id) : wire_(std::move(wire)), id_(id) {}
  // Transfers the message and waits until the peer settles it: accepted is success; rejected,
  // released or modified, a detached link or a failed connection is an error. Waits at most
  // until ctx ends (its error) or the deadline passes (ErrDeadlineExceeded). A failed send
  // abandons the link (see Abandon). A failure after the transfer left the link's buffer (a
  // time-out, a lost link or connection) wraps ErrOutcomeUnknown: the peer may have the message.
  // Any other failure means that nothing of the message left or will leave. onAccepted, when
  // given, is called on the container thread as soon as the peer accepted the message, before
  // this call wakes; never once this call returned.
  Error Send(const Context& ctx, Context::Clock::time_point deadline, proton::message message,
             std::function<void()> onAccepted = {});
  // Send in two steps: Start hands the message to the container thread without waiting (from any
  // thread; on the container thread itself it goes to the link at once), and Await, on a thread
  // that may block, waits for its outcome as Send does. onSettled, when given, is called on the
  // settling thread once the outcome is in, after onAccepted, before Await wakes; never once Await
  // returned.
  PendingSend Start(proton::message message, std::function<void()> onAccepted,
                    std::function<void()> onSettled);
  Error Await(const Context& ctx, Context::Clock::time_point deadline, const PendingSend& pending);
  Error Close(const Context& ctx);
  // Gives the link up without waiting: deliveries on it that have not reached the network are
  // dropped, one partly sent is aborted, their senders fail with why, and the link is closed.
  void Abandon(const Error& why);
  // True once Abandon was called: the link takes no more sends (a send that gave up abandons it
  // even when the peer's acceptance then arrives in time to make it a success).
  bool Abandoned() const { return abandoned_.load(); }

 private:
  std::shared_ptr<Wire> wire_;
  uint64_t id_;
  std::atomic<bool> abandoned_{false};
};

// The one session on a transport connection.
class Session {
 public:
  explicit Session(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}
  // Attaches a sender link and waits for the peer's attach; a peer that refuses the target
  // (answers without one and detaches) makes this fail with its detach error.
  Result<std::shared_ptr<Sender>> OpenSender(const Context& ctx, const std::string& address,
                                             const SenderOptions& options);
  Error Close(const Context& ctx);

 private:
  std::shared_ptr<Wire> wire_;
};

// A transport connection.
class Conn {
 public:
  explicit Conn(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}
  Result<std::shared_ptr<Session>> OpenSession(const Context& ctx);
  // Closes the connection and waits until the transport is down; when ctx ends first, the
  // transport is ended without the peer's answer.
  Error Close(const Context& ctx);

 private:
  std::shared_ptr<Wire> wire_;
};

// The Proton container and the one thread that runs it. Also the handler of every Proton event:
// its callbacks find the connection they concern and resolve the outcomes waiting on it.
class Engine : public proton::messaging_handler {
 public:
  Engine();
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Dials the address ("amqp://host:port") and waits until the peer has opened the connection,
  // or the dial failed, or ctx ended (the half-open connection's transport is then ended at once,
  // without a close handshake).
  Result<std::shared_ptr<Conn>> Dial(const Context& ctx, const std::string& address,
                                     proton::connection_options options);

  // Stops the container and joins its thread; outcomes still pending fail. Idempotent.
  void Stop();

 private:
  // Proton callbacks, on the container thread. Every error callback is overridden: Proton's
  // defaults throw.
  void on_transport_error(proton::transport& t) override;
  void on_transport_close(proton::transport& t) override;
  void on_connection_open(proton::connection& c) override;
  void on_connection_close(proton::connection& c) override;
  void on_connection_error(proton::connection& c) override;
  void on_session_open(proton::session& s) override;
  void on_session_close(proton::session& s) override;
  void on_session_error(proton::session& s) override;
  void on_sender_open(proton::sender& s) override;
  void on_sender_detach(proton::sender& s) override;
  void on_sender_close(proton::sender& s) override;
  void on_sender_error(proton::sender& s) override;
  void on_receiver_error(proton::receiver& r) override;
  void on_tracker_accept(proton::tracker& t) override;
  void on_tracker_reject(proton::tracker& t) override;
  void on_tracker_release(proton::tracker& t) override;
  void on_tracker_settle(proton::tracker& t) override;
  void on_error(const proton::error_condition& e) override;

  std::shared_ptr<Wire> Find(const proton::connection& c);
  void SenderGone(proton::sender& s, std::string_view fallback);

  proton::container container_;
  std::unique_ptr<proton::work_queue> dialQueue_;  // container-wide queue for dials
  // Every connection Proton may still report on, keyed by its Proton handle. Container thread
  // only while it runs; the thread that called Stop afterwards.
  std::map<proton::connection, std::shared_ptr<Wire>> wires_;
  Mutex stopMutex_;  // serialises Stop
  std::jthread thread_;
  std::thread::id threadId_;  // thread_'s, kept after it was joined
};

}  // namespace plo::amqp::client
