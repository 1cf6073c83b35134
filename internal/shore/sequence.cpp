#include "internal/shore/sequence.h"

#include <fmt/format.h>

#include <utility>

namespace plo::shore {

std::string FileStream(std::string_view messageType, std::string_view identifier) {
  return fmt::format("{}/{}", messageType, identifier);
}

Sequence::Sequence(amqp::Connection& conn, std::string stream)
    : stream_(std::move(stream)), next_(conn.LastNumber(stream_).value_or(0) + 1) {}

Sequence::Turn::~Turn() {
  if (!released_) sequence_.ReleaseTurn();
}

void Sequence::Turn::Placed() {
  if (released_) return;
  released_ = true;
  sequence_.next_.fetch_add(1);
  sequence_.ReleaseTurn();
}

void Sequence::Turn::Finished(const Error& err) {
  if (released_) return;
  if (!err || Is(err, amqp::ErrOutcomeUnknown)) sequence_.next_.fetch_add(1);
  released_ = true;
  sequence_.ReleaseTurn();
}

Error Sequence::TakeTurn(const Context& ctx) {
  MutexLock lock(mutex_);
  const uint64_t ticket = nextTicket_++;
  const auto myTurn = [this, ticket]() PLO_REQUIRES(mutex_) { return serving_ == ticket; };
  if (myTurn()) return {};
  // The context always has a deadline: SendNext gives it one.
  const Context::Clock::time_point deadline = ctx.Deadline().value_or(Context::Clock::now());
  CondVar turnCame;
  waiting_.emplace(ticket, &turnCame);
  const bool came = turnCame.WaitUntil(lock, ctx.StopToken(), deadline, myTurn);
  waiting_.erase(ticket);
  if (came) return {};
  gaveUp_.insert(ticket);
  Error cause = ctx.Err() ? ctx.Err() : ErrDeadlineExceeded;
  return Error::Wrapping(
      fmt::format("{}: waiting for the stream's previous send: {}", amqp::ErrSend, cause),
      {amqp::ErrSend, cause});
}

void Sequence::ReleaseTurn() {
  MutexLock lock(mutex_);
  ++serving_;
  while (gaveUp_.erase(serving_) > 0) ++serving_;
  // Notified under the lock: the waiter's condition variable lives as long as it is listed.
  if (auto next = waiting_.find(serving_); next != waiting_.end()) next->second->NotifyOne();
}

}  // namespace plo::shore
