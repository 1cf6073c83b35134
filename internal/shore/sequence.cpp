#include "internal/shore/sequence.h"

#include <fmt/format.h>

#include <utility>

#include "internal/shore/frame.h"
#include "internal/shore/send.h"

namespace plo::shore {

std::string FileStream(std::string_view messageType, std::string_view identifier) {
  return fmt::format("{}/{}", messageType, identifier);
}

Sequence::Sequence(amqp::Connection& conn, std::string stream)
    : conn_(conn), stream_(std::move(stream)), next_(conn.LastNumber(stream_).value_or(0) + 1) {}

// One send of SendAsync, kept by itself from its arrival until its outcome is reported.
struct Sequence::AsyncSend {
  AsyncSend(Sequence& sequence, Executor& e, Outgoing o, Done d)
      : deadline(Context::WithTimeout(Context::Background(), sequence.conn_.SendTimeout())),
        outgoing(std::move(o)),
        quick([&sequence, this](const Context& sendCtx, const amqp::Numbered& numbered,
                                std::function<void()> settled) {
          return sequence.StartOutgoing(sendCtx, outgoing, numbered, std::move(settled));
        }),
        waiter(deadline.first, &quick),
        executor(e),
        done(std::move(d)) {
    waiter.async = this;
  }

  std::pair<Context, std::function<void()>> deadline;
  Outgoing outgoing;
  const QuickStart quick;
  Waiter waiter;
  Executor& executor;
  Done done;
  std::function<void()> cancelTimer;
  std::shared_ptr<AsyncSend> self;
};

namespace {

// The error of a caller whose time ran out while an earlier send of its stream was in flight.
Error WaitingFailed(const Context& ctx) {
  Error cause = ctx.Err() ? ctx.Err() : ErrDeadlineExceeded;
  return Error::Wrapping(
      fmt::format("{}: waiting for the stream's previous send: {}", amqp::ErrSend, cause),
      {amqp::ErrSend, cause});
}

}  // namespace

Error Sequence::Send(const Context& ctx, Outgoing outgoing) {
  const amqp::SenderOptions options = SenderOptionsFor(outgoing.SenderName);
  return SendNext(
      ctx, conn_.SendTimeout(),
      [&](const Context& sendCtx, const amqp::Numbered& numbered) {
        return SendOutgoing(sendCtx, outgoing, options, numbered);
      },
      [&](const Context& sendCtx, const amqp::Numbered& numbered, std::function<void()> settled) {
        return StartOutgoing(sendCtx, outgoing, numbered, std::move(settled));
      });
}

Error Sequence::SendOutgoing(const Context& ctx, Outgoing& outgoing,
                             const amqp::SenderOptions& options, const amqp::Numbered& numbered) {
  SetSequence(outgoing.Message, numbered.Number);
  return conn_.SendNumbered(ctx, outgoing.SenderName, outgoing.Address, std::move(outgoing.Message),
                            options, numbered);
}

std::unique_ptr<amqp::StartedSend> Sequence::StartOutgoing(const Context& ctx, Outgoing& outgoing,
                                                           const amqp::Numbered& numbered,
                                                           std::function<void()> settled) {
  SetSequence(outgoing.Message, numbered.Number);
  return conn_.StartNumbered(ctx, outgoing.SenderName, outgoing.Message, numbered,
                             std::move(settled));
}

void Sequence::SendAsync(Executor& executor, Outgoing outgoing, Done done) {
  auto send = std::make_shared<AsyncSend>(*this, executor, std::move(outgoing), std::move(done));
  AsyncSend& a = *send;
  a.self = send;
  Waiter& waiter = a.waiter;
  // Armed before the send is listed: its cancel is set before anything can report the send.
  // The context always has a deadline: it was made with one.
  a.cancelTimer = executor.At(*waiter.ctx.Deadline(), [this, send] { Expire(*send); });
  {
    MutexLock lock(mutex_);
    waiter.ticket = nextTicket_++;
    if (serving_ != waiter.ticket) {
      waiting_.emplace(waiter.ticket, &waiter);
      return;
    }
    waiter.state = Waiter::State::Starting;
    waiter.numbered = NumberedFor(waiter);
  }
  Begin(waiter);
}

Sequence::Turn::~Turn() {
  if (waiter_.released) return;
  waiter_.released = true;
  sequence_.ReleaseTurn();
}

void Sequence::Turn::Finished(const Error& err) { sequence_.Finished(waiter_, err); }

void Sequence::Finished(Waiter& waiter, const Error& err) {
  if (waiter.released) return;
  if (!err || Is(err, amqp::ErrOutcomeUnknown)) next_.fetch_add(1);
  waiter.released = true;
  ReleaseTurn();
}

amqp::Numbered Sequence::NumberedFor(Waiter& waiter) {
  return amqp::Numbered{
      .Stream = stream_, .Number = next_.load(), .Placed = [this, &waiter] { Placed(waiter); }};
}

void Sequence::Placed(Waiter& waiter) {
  if (waiter.released) return;
  waiter.released = true;
  next_.fetch_add(1);
  ReleaseTurn();
}

Error Sequence::TakeTurn(Waiter& waiter) {
  MutexLock lock(mutex_);
  waiter.ticket = nextTicket_++;
  if (serving_ == waiter.ticket) {
    waiter.state = Waiter::State::Own;
    return {};
  }
  // The context always has a deadline: SendNext gives it one.
  const Context::Clock::time_point deadline = waiter.ctx.Deadline().value_or(Context::Clock::now());
  waiting_.emplace(waiter.ticket, &waiter);
  const auto ready = [&waiter]() PLO_REQUIRES(mutex_) {
    return waiter.state == Waiter::State::Own ||
           (waiter.state == Waiter::State::Started && waiter.settled);
  };
  const bool came = waiter.wake.WaitUntil(lock, waiter.ctx.StopToken(), deadline, ready);
  if (!came && waiter.state == Waiter::State::Queued) {
    waiting_.erase(waiter.ticket);
    gaveUp_.insert(waiter.ticket);
    return WaitingFailed(waiter.ctx);
  }
  if (!came) {
    // Its turn came as its time ran out: its send, once started, ends by the same deadline.
    waiter.leaving = true;
    waiter.wake.Wait(
        lock, [&waiter]() PLO_REQUIRES(mutex_) { return waiter.state != Waiter::State::Starting; });
  }
  waiting_.erase(waiter.ticket);
  return {};
}

void Sequence::ReleaseTurn() {
  Waiter* next = nullptr;
  {
    MutexLock lock(mutex_);
    ++serving_;
    while (gaveUp_.erase(serving_) > 0) ++serving_;
    auto it = waiting_.find(serving_);
    if (it == waiting_.end()) return;
    next = it->second;
    // Notified under the lock: the waiter's condition variable lives as long as it is listed.
    // (A listed waiter is still queued: one whose time ran out while queued has left the list.)
    if (next->quick == nullptr) {
      next->state = Waiter::State::Own;
      next->wake.NotifyOne();
      return;
    }
    next->state = Waiter::State::Starting;
    next->numbered = NumberedFor(*next);
    // A send of SendAsync is no caller's to take off the list.
    if (next->async != nullptr) waiting_.erase(it);
  }
  Begin(*next);
}

void Sequence::Begin(Waiter& next) {
  // Out of the lock: starting a send takes the connection's locks. The waiter stays until the
  // state leaves Starting.
  std::unique_ptr<amqp::StartedSend> started =
      (*next.quick)(next.ctx, next.numbered, [this, &next] { Settled(next); });
  enum class Then { Nothing, Await, GiveUp, SendItself } then = Then::Nothing;
  // Read while the state is Starting: once it leaves it, the waiter may be gone (its outcome read
  // and reported on another thread, or its caller returned).
  AsyncSend* const async = next.async;
  {
    MutexLock lock(mutex_);
    if (started) {
      next.started = std::move(started);
      next.state = Waiter::State::Started;
      if (next.settled || next.leaving) {
        if (async == nullptr) {
          next.wake.NotifyOne();
        } else if (!std::exchange(next.claimed, true)) {
          then = next.settled ? Then::Await : Then::GiveUp;
        }
      }
    } else {
      next.state = Waiter::State::Own;
      if (async == nullptr) {
        next.wake.NotifyOne();
      } else {
        next.claimed = true;
        then = Then::SendItself;
      }
    }
  }
  switch (then) {
    case Then::Nothing:
      break;
    case Then::Await:
      async->executor.Post([this, async] { AwaitStarted(*async); });
      break;
    case Then::GiveUp:  // within Await, which may wait for the link's word on the transfer
      async->executor.Block([this, async] { AwaitStarted(*async); });
      break;
    case Then::SendItself:
      async->executor.Block([this, async] { SendItself(*async); });
      break;
  }
}

void Sequence::Settled(Waiter& waiter) {
  bool wake = false;
  AsyncSend* async = nullptr;
  {
    MutexLock lock(mutex_);
    waiter.settled = true;
    wake = waiter.state == Waiter::State::Started;
    if (wake && waiter.async != nullptr) {
      wake = false;
      if (!std::exchange(waiter.claimed, true)) async = waiter.async;
    }
  }
  // Out of the lock, or the waiter would wake only to wait for it. The waiter cannot be gone yet:
  // the outcome is still being set, and its Await waits for that. The outcome of a send of
  // SendAsync is read on another thread: this one may hold the send's own lock.
  if (wake) waiter.wake.NotifyOne();
  if (async != nullptr) async->executor.Post([this, async] { AwaitStarted(*async); });
}

void Sequence::AwaitStarted(AsyncSend& send) {
  Error err = send.waiter.started->Await(send.waiter.ctx);
  Finished(send.waiter, err);
  Report(send, std::move(err));
}

void Sequence::SendItself(AsyncSend& send) {
  Error err;
  try {
    err = SendOutgoing(send.waiter.ctx, send.outgoing, SenderOptionsFor(send.outgoing.SenderName),
                       send.waiter.numbered);
  } catch (const std::exception& e) {
    // The number stays for the next message, as after a refusal.
    err = Error::Wrapping(fmt::format("{}: {}", amqp::ErrSend, e.what()), {amqp::ErrSend});
  }
  Finished(send.waiter, err);
  Report(send, std::move(err));
}

void Sequence::Expire(AsyncSend& send) {
  Waiter& waiter = send.waiter;
  bool queued = false;
  {
    MutexLock lock(mutex_);
    if (waiter.claimed) return;
    switch (waiter.state) {
      case Waiter::State::Queued:
        waiting_.erase(waiter.ticket);
        gaveUp_.insert(waiter.ticket);
        queued = true;
        break;
      case Waiter::State::Starting:
        waiter.leaving = true;  // Begin gives it up once it is started
        return;
      case Waiter::State::Started:
        break;
      case Waiter::State::Own:  // claimed when it became its own
        return;
    }
    waiter.claimed = true;
  }
  if (queued) return Report(send, WaitingFailed(waiter.ctx));
  // Given up within Await, which may wait for the link's word on the transfer.
  send.executor.Block([this, &send] { AwaitStarted(send); });
}

void Sequence::Report(AsyncSend& send, Error err) {
  send.cancelTimer();
  // Before done: the connection's part of the send may go once its caller knows the outcome.
  send.waiter.started.reset();
  send.done(std::move(err));
  send.self.reset();  // last: it may destroy the send
}

}  // namespace plo::shore
