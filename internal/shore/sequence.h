// The sequence number of one stream of shore messages (one enumeration file of a kind, or one
// forwarding service) and the turn that lets one send of the stream be in flight at a time, in
// order of arrival. Shore reads the numbers to see loss and order, so two different messages of
// a stream never carry one number: a send refused before anything reached the broker leaves the
// number to the next message; a send that succeeded, or whose outcome is unknown (the broker may
// have it, amqp::ErrOutcomeUnknown), uses it up. A connection that learns early that the number
// is used up ends the turn early (amqp::Numbered::Placed): the outbox once the message is placed,
// before its outcome; the AMQP connection on the broker's acceptance, before the sender wakes.
// The turn then passes to the next message, which the passing thread starts itself when the
// connection can start it without blocking (amqp::Connection::StartNumbered): on the broker's
// acceptance, the AMQP connection's thread sends the stream's next message at once, with no other
// thread woken between two sends. At worst shore sees a gap, or the same data twice under two
// numbers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <proton/message.hpp>
#include <set>
#include <string>
#include <string_view>

#include "lib/amqp/connection.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/executor.h"
#include "lib/base/mutex.h"

namespace plo::shore {

// The stream name of the numbering of one enumeration file of a kind: "<messageType>/<identifier>".
std::string FileStream(std::string_view messageType, std::string_view identifier);

// A message of a stream, built but for its number (see SetSequence).
struct Outgoing {
  std::string_view SenderName;  // the link's name; opened with SenderOptionsFor(SenderName)
  std::string_view Address;
  proton::message Message;
};

class Sequence {
 public:
  // Starts the waiting caller's send with the number it must carry, without blocking; returns
  // nothing when the caller must send it itself. settled must be called once its outcome is in.
  using QuickStart = std::function<std::unique_ptr<amqp::StartedSend>(
      const Context& sendCtx, const amqp::Numbered& numbered, std::function<void()> settled)>;

  // The numbers of the stream named stream (unique among the service's streams) whose messages
  // go to conn: after the last one conn kept from an earlier run, else from 1.
  Sequence(amqp::Connection& conn, std::string stream);
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

  // Sends the message on conn at the stream's turn, numbered (SetSequence) with the number it
  // carries, as SendNext does: started by the thread that passes the turn on when the connection
  // can start it without blocking, else by this caller with amqp::Connection::SendNumbered.
  Error Send(const Context& ctx, Outgoing outgoing);

  // Receives the outcome of SendAsync.
  using Done = std::function<void(Error)>;
  // Send without a waiting caller: queues the message for the stream's turn and returns at once;
  // done gets what Send would have returned, on a thread of the executor, and must not block
  // (it may run on the executor's non-blocking thread). The send starts on the thread that passes
  // the turn on when the connection can start it without blocking, else on a thread of the executor
  // that may block. It ends by the connection's send time-out from now, kept by the executor's
  // timer. The executor must run until done was called.
  void SendAsync(Executor& executor, Outgoing outgoing, Done done);

  // Waits for the stream's turn, then calls send(sendCtx, numbered) with the number its message
  // must carry (numbered.Number), which send hands to amqp::Connection::SendNumbered with the
  // message, and a context that ends sendTimeout after this call: the wait for the turn counts
  // against the send's own time-out, so with a hung broker every waiting caller still ends in
  // time. With quick given, the thread that passes the turn on to this caller may instead start
  // the send with it, and this caller only awaits the outcome. A caller whose time ran out while
  // waiting sends nothing and gets an error wrapping amqp::ErrSend. Otherwise returns the send's
  // error. The number is used up when the connection placed the message, or else when the send
  // succeeded or failed with an unknown outcome. Safe from any number of threads.
  template <typename SendFunction>
  Error SendNext(const Context& ctx, std::chrono::nanoseconds sendTimeout, SendFunction&& send,
                 const QuickStart& quick = {}) {
    auto [sendCtx, cancel] = Context::WithTimeout(ctx, sendTimeout);
    Waiter waiter(sendCtx, quick ? &quick : nullptr);
    if (Error err = TakeTurn(waiter)) return err;
    Turn turn(*this, waiter);
    Error err;
    if (waiter.started) {
      err = waiter.started->Await(sendCtx);
    } else {
      waiter.numbered = NumberedFor(waiter);
      err = send(static_cast<const Context&>(sendCtx), waiter.numbered);
    }
    turn.Finished(err);
    return err;
  }

  // The number the next message carries.
  int64_t Next() const { return next_.load(); }

 private:
  struct AsyncSend;

  // A caller of SendNext, from its arrival to its turn; or a send of SendAsync (async), until its
  // outcome is read.
  struct Waiter {
    Waiter(const Context& c, const QuickStart* q) : ctx(c), quick(q) {}
    enum class State {
      Queued,    // waiting for its turn
      Starting,  // its turn came; the passing thread is starting its send
      Started,   // its send was started for it
      Own,       // its turn came; it sends itself
    };
    const Context& ctx;       // the send's, with its deadline
    const QuickStart* quick;  // null: it always sends itself
    uint64_t ticket = 0;      // its place in the stream's order
    CondVar wake;             // its turn came, or its started send settled
    State state = State::Queued;
    bool settled = false;     // the started send's outcome is in
    bool leaving = false;     // its time ran out while its send was being started
    amqp::Numbered numbered;  // of its send, once its turn came
    std::unique_ptr<amqp::StartedSend> started;  // set as the state becomes Started
    bool released = false;                       // the turn was passed on (by its holder only)
    AsyncSend* async = nullptr;                  // set for a send of SendAsync
    bool claimed = false;  // async: a thread was given its outcome (or its time-out) to report
  };

  // The turn of one send, released exactly once: when the message is placed, when the send
  // finishes, or when the send throws (leaving the number). Placed may be called from another
  // thread, but always before the send's outcome returns (the connection's own synchronisation
  // orders it before Finished).
  class Turn {
   public:
    Turn(Sequence& sequence, Waiter& waiter) : sequence_(sequence), waiter_(waiter) {}
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    void Finished(const Error& err);

   private:
    Sequence& sequence_;
    Waiter& waiter_;
  };

  // The two ways of sending an outgoing message with its number.
  Error SendOutgoing(const Context& ctx, Outgoing& outgoing, const amqp::SenderOptions& options,
                     const amqp::Numbered& numbered);
  std::unique_ptr<amqp::StartedSend> StartOutgoing(const Context& ctx, Outgoing& outgoing,
                                                   const amqp::Numbered& numbered,
                                                   std::function<void()> settled);
  // The waiter's number, whose Placed passes the turn on.
  amqp::Numbered NumberedFor(Waiter& waiter);
  // The send ended with err: the number is used up unless the send was refused; the turn passes
  // on unless it did.
  void Finished(Waiter& waiter, const Error& err);
  // The number is used up: passes the turn on, unless that was done.
  void Placed(Waiter& waiter);
  // Returns once the waiter holds the turn (its send possibly started for it), or with an error
  // when its time ran out first.
  Error TakeTurn(Waiter& waiter) PLO_EXCLUDES(mutex_);
  // Passes the turn to the next waiter, starting its send when it can.
  void ReleaseTurn() PLO_EXCLUDES(mutex_);
  // The waiter's turn came (its state is Starting, its number set): starts its send when it can,
  // else lets it send itself.
  void Begin(Waiter& next) PLO_EXCLUDES(mutex_);
  void Settled(Waiter& waiter) PLO_EXCLUDES(mutex_);
  // The steps of a send of SendAsync, each on a thread of its executor: reading a started send's
  // outcome (or giving it up at its deadline), sending itself, its deadline, reporting.
  void AwaitStarted(AsyncSend& send);
  void SendItself(AsyncSend& send);
  void Expire(AsyncSend& send) PLO_EXCLUDES(mutex_);
  void Report(AsyncSend& send, Error err);

  amqp::Connection& conn_;
  const std::string stream_;
  std::atomic<int64_t> next_;  // written only by the holder of the turn
  Mutex mutex_;
  uint64_t nextTicket_ PLO_GUARDED_BY(mutex_) = 0;  // handed to the next caller
  uint64_t serving_ PLO_GUARDED_BY(mutex_) = 0;     // the ticket that holds the turn
  // The callers waiting for their turn, by ticket, each woken alone when its turn comes (waking
  // every waiter on each turn costs more than the send itself).
  std::map<uint64_t, Waiter*> waiting_ PLO_GUARDED_BY(mutex_);
  // Tickets whose callers left before their turn.
  std::set<uint64_t> gaveUp_ PLO_GUARDED_BY(mutex_);
};

}  // namespace plo::shore
