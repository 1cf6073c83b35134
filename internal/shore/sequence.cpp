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

Error Sequence::Send(const Context& ctx, Outgoing outgoing) {
  const amqp::SenderOptions options = SenderOptionsFor(outgoing.SenderName);
  return SendNext(
      ctx, conn_.SendTimeout(),
      [&](const Context& sendCtx, const amqp::Numbered& numbered) {
        SetSequence(outgoing.Message, numbered.Number);
        return conn_.SendNumbered(sendCtx, outgoing.SenderName, outgoing.Address,
                                  std::move(outgoing.Message), options, numbered);
      },
      [&](const Context& sendCtx, const amqp::Numbered& numbered, std::function<void()> settled) {
        SetSequence(outgoing.Message, numbered.Number);
        return conn_.StartNumbered(sendCtx, outgoing.SenderName, outgoing.Message, numbered,
                                   std::move(settled));
      });
}

Sequence::Turn::~Turn() {
  if (waiter_.released) return;
  waiter_.released = true;
  sequence_.ReleaseTurn();
}

void Sequence::Turn::Finished(const Error& err) {
  if (waiter_.released) return;
  if (!err || Is(err, amqp::ErrOutcomeUnknown)) sequence_.next_.fetch_add(1);
  waiter_.released = true;
  sequence_.ReleaseTurn();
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
    Error cause = waiter.ctx.Err() ? waiter.ctx.Err() : ErrDeadlineExceeded;
    return Error::Wrapping(
        fmt::format("{}: waiting for the stream's previous send: {}", amqp::ErrSend, cause),
        {amqp::ErrSend, cause});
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
  }
  // Out of the lock: starting a send takes the connection's locks. The waiter stays until the
  // state leaves Starting.
  std::unique_ptr<amqp::StartedSend> started =
      (*next->quick)(next->ctx, next->numbered, [this, next] { Settled(*next); });
  MutexLock lock(mutex_);
  if (started) {
    next->started = std::move(started);
    next->state = Waiter::State::Started;
    if (next->settled || next->leaving) next->wake.NotifyOne();
  } else {
    next->state = Waiter::State::Own;
    next->wake.NotifyOne();
  }
}

void Sequence::Settled(Waiter& waiter) {
  bool wake = false;
  {
    MutexLock lock(mutex_);
    waiter.settled = true;
    wake = waiter.state == Waiter::State::Started;
  }
  // Out of the lock, or the waiter would wake only to wait for it. The waiter cannot be gone yet:
  // the outcome is still being set, and its Await waits for that.
  if (wake) waiter.wake.NotifyOne();
}

}  // namespace plo::shore
