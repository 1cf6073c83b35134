// The sequence number of one stream of shore messages (one enumeration file of a kind, or one
// forwarding service) and the turn that lets one send of the stream be in flight at a time, in
// order of arrival. Shore reads the numbers to see loss and order, so two different messages of
// a stream never carry one number: a send refused before anything reached the broker leaves the
// number to the next message; a send that succeeded, or whose outcome is unknown (the broker may
// have it, amqp::ErrOutcomeUnknown), uses it up. At worst shore sees a gap, or the same data
// twice under two numbers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <set>

#include "lib/amqp/connection.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/mutex.h"

namespace plo::shore {

class Sequence {
 public:
  Sequence() = default;
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

  // Waits for the stream's turn, then calls send(sendCtx, number) with the number its message
  // must carry and a context that ends sendTimeout after this call: the wait for the turn counts
  // against the send's own time-out, so with a hung broker every waiting caller still ends in
  // time. A caller whose time ran out while waiting sends nothing and gets an error wrapping
  // amqp::ErrSend. Otherwise returns send's error, after advancing the number when send
  // succeeded or failed with an unknown outcome. Safe from any number of threads.
  template <typename SendFunction>
  Error SendNext(const Context& ctx, std::chrono::nanoseconds sendTimeout, SendFunction&& send) {
    auto [sendCtx, cancel] = Context::WithTimeout(ctx, sendTimeout);
    if (Error err = takeTurn(sendCtx)) return err;
    struct Release {
      Sequence& sequence;
      ~Release() { sequence.releaseTurn(); }
    } release{*this};
    Error err = send(static_cast<const Context&>(sendCtx), next_.load());
    if (!err || Is(err, amqp::ErrOutcomeUnknown)) next_.fetch_add(1);
    return err;
  }

  // The number the next message carries: 1 at first.
  int64_t Next() const { return next_.load(); }

 private:
  Error takeTurn(const Context& ctx) PLO_EXCLUDES(mutex_);
  void releaseTurn() PLO_EXCLUDES(mutex_);

  std::atomic<int64_t> next_{1};  // written only by the holder of the turn
  Mutex mutex_;
  std::condition_variable_any turnChanged_;
  uint64_t nextTicket_ PLO_GUARDED_BY(mutex_) = 0;  // handed to the next caller
  uint64_t serving_ PLO_GUARDED_BY(mutex_) = 0;     // the ticket that holds the turn
  // Tickets whose callers left before their turn.
  std::set<uint64_t> gaveUp_ PLO_GUARDED_BY(mutex_);
};

}  // namespace plo::shore
