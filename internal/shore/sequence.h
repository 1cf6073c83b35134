// The sequence number of one stream of shore messages (one enumeration file of a kind, or one
// forwarding service) and the turn that lets one send of the stream be in flight at a time, in
// order of arrival. Shore reads the numbers to see loss and order, so two different messages of
// a stream never carry one number: a send refused before anything reached the broker leaves the
// number to the next message; a send that succeeded, or whose outcome is unknown (the broker may
// have it, amqp::ErrOutcomeUnknown), uses it up. A connection that learns early that the number
// is used up ends the turn early (amqp::Numbered::Placed): the outbox once the message is placed,
// before its outcome; the AMQP connection on the broker's acceptance, before the sender wakes. At
// worst shore sees a gap, or the same data twice under two numbers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "lib/amqp/connection.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/mutex.h"

namespace plo::shore {

// The stream name of the numbering of one enumeration file of a kind: "<messageType>/<identifier>".
std::string FileStream(std::string_view messageType, std::string_view identifier);

class Sequence {
 public:
  // The numbers of the stream named stream (unique among the service's streams) whose messages
  // go to conn: after the last one conn kept from an earlier run, else from 1.
  Sequence(amqp::Connection& conn, std::string stream);
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

  // Waits for the stream's turn, then calls send(sendCtx, numbered) with the number its message
  // must carry (numbered.Number), which send hands to amqp::Connection::SendNumbered with the
  // message, and a context that ends sendTimeout after this call: the wait for the turn counts
  // against the send's own time-out, so with a hung broker every waiting caller still ends in
  // time. A caller whose time ran out while waiting sends nothing and gets an error wrapping
  // amqp::ErrSend. Otherwise returns send's error. The number is used up when the connection
  // placed the message, or else when send succeeded or failed with an unknown outcome. Safe from
  // any number of threads.
  template <typename SendFunction>
  Error SendNext(const Context& ctx, std::chrono::nanoseconds sendTimeout, SendFunction&& send) {
    auto [sendCtx, cancel] = Context::WithTimeout(ctx, sendTimeout);
    if (Error err = TakeTurn(sendCtx)) return err;
    Turn turn(*this);
    const amqp::Numbered numbered{
        .Stream = stream_, .Number = next_.load(), .Placed = [&turn] { turn.Placed(); }};
    Error err = send(static_cast<const Context&>(sendCtx), numbered);
    turn.Finished(err);
    return err;
  }

  // The number the next message carries.
  int64_t Next() const { return next_.load(); }

 private:
  // The turn of one send, released exactly once: when the message is placed, when the send
  // finishes, or when the send throws (leaving the number). Placed may be called from another
  // thread, but always before the send returns (the connection's own synchronisation orders it
  // before Finished).
  class Turn {
   public:
    explicit Turn(Sequence& sequence) : sequence_(sequence) {}
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    void Placed();
    void Finished(const Error& err);

   private:
    Sequence& sequence_;
    bool released_ = false;
  };

  Error TakeTurn(const Context& ctx) PLO_EXCLUDES(mutex_);
  void ReleaseTurn() PLO_EXCLUDES(mutex_);

  const std::string stream_;
  std::atomic<int64_t> next_;  // written only by the holder of the turn
  Mutex mutex_;
  uint64_t nextTicket_ PLO_GUARDED_BY(mutex_) = 0;  // handed to the next caller
  uint64_t serving_ PLO_GUARDED_BY(mutex_) = 0;     // the ticket that holds the turn
  // The callers waiting for their turn, by ticket, each woken alone when its turn comes (waking
  // every waiter on each turn costs more than the send itself).
  std::map<uint64_t, CondVar*> waiting_ PLO_GUARDED_BY(mutex_);
  // Tickets whose callers left before their turn.
  std::set<uint64_t> gaveUp_ PLO_GUARDED_BY(mutex_);
};

}  // namespace plo::shore
