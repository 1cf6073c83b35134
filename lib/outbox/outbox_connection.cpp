/*
 * Makes sends durable: each send only encodes the message and puts it in the store, and one
 * drainer thread forwards stored messages to the broker connection, removing each once accepted.
 * The store's OnStored callback bumps a shared wake counter that the drainer waits on. Streams are
 * visited in turns, one message per stream per pass, each with a cursor holding read-ahead
 * records, the last id passed and a retry time. Close stops the drainer and unhooks the callback.
 */
#include "lib/outbox/outbox_connection.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "lib/outbox/common_internal.h"

namespace plo::outbox {

namespace {

using namespace std::chrono_literals;
using detail::Logger;
using detail::NowMs;

// How long a stream whose head could not be sent waits before it is tried again.
constexpr auto kRetryDelay = 1s;
// The longest the drainer sleeps when nothing is to be done.
constexpr auto kIdleWait = 1s;
// Messages of one stream read from the store at a time.
constexpr size_t kReadAhead = 64;
// At most one line per stream and this period about expired messages.
constexpr auto kExpiryLogPeriod = 60s;

}  // namespace

void OutboxConnection::StreamCursor::Advance() {
  // afterId must be taken before the pop, which destroys the front record that callers may still
  // hold by reference.
  afterId = ahead.front().Id;
  ahead.pop_front();
}

void OutboxConnection::StreamCursor::Pause() {
  retryAt = std::chrono::steady_clock::now() + kRetryDelay;
}

OutboxConnection::OutboxConnection(std::unique_ptr<Store> store, amqp::Connection& target,
                                   chainmonitoring::Spooler& spooler)
    : store_(std::move(store)),
      target_(target),
      startedAtMs_(NowMs()),
      chainMonitoring_(std::make_shared<const ChainMonitoring>(spooler)) {
  // The callback captures wake_ and chainMonitoring_, not this. It reports messages dropped for
  // room and wakes the drainer.
  store_->OnStored([wake = wake_, chainMonitoring = chainMonitoring_](uint64_t droppedForRoom) {
    chainMonitoring->DroppedForRoom(droppedForRoom);
    {
      MutexLock lock(wake->mutex);
      ++wake->count;
    }
    wake->changed.notify_all();
  });
  // Started last, once the store, the callback and the counters are ready for the drain loop.
  drainer_ = std::jthread([this](std::stop_token stop) { DrainLoop(stop); });
}

OutboxConnection::~OutboxConnection() { Close().IgnoreError(); }  // Close never fails

Error OutboxConnection::Close() {
  // Set first so that sends arriving during the shutdown are refused with ErrDestroyed.
  closed_.store(true);
  drainer_.request_stop();
  drainContext_.second();  // a send under way gives up; its message stays stored
  wake_->changed.notify_all();
  // A thread cannot join itself, so a Close called on the drainer thread skips the join.
  if (drainer_.joinable() && drainer_.get_id() != std::this_thread::get_id()) drainer_.join();
  store_->OnStored(nullptr);
  return {};
}

Error OutboxConnection::IsOperational() { return closed_.load() ? amqp::ErrDestroyed : Error(); }

// The context is ignored: the call returns once the message is stored, and delivery happens later
// on the drainer thread.
Error OutboxConnection::SendWithOpts(const Context&, std::string_view name,
                                     std::string_view address, proton::message message,
                                     std::optional<amqp::SenderOptions> options) {
  return StoreMessage(name, address, std::move(message), std::move(options), nullptr);
}

Error OutboxConnection::SendNumbered(const Context&, std::string_view name,
                                     std::string_view address, proton::message message,
                                     std::optional<amqp::SenderOptions> options,
                                     const amqp::Numbered& numbered) {
  return StoreMessage(name, address, std::move(message), std::move(options), &numbered);
}

std::optional<int64_t> OutboxConnection::LastNumber(std::string_view stream) {
  return store_->LastNumber(stream);
}

Error OutboxConnection::StoreMessage(std::string_view name, std::string_view address,
                                     proton::message message,
                                     std::optional<amqp::SenderOptions> options,
                                     const amqp::Numbered* numbered) {
  if (closed_.load()) return amqp::ErrDestroyed;
  std::vector<char> bytes;
  try {
    message.encode(bytes);
  } catch (const std::exception& e) {
    return Error::Wrapping(fmt::format("{}: encode: {}", amqp::ErrSend, e.what()), {amqp::ErrSend});
  }
  // The TTL is taken in milliseconds from the message, so the drainer can expire the message or
  // send it with what time is left.
  Record record{.Stream = std::string(name),
                .Body = std::string(bytes.begin(), bytes.end()),
                .Address = std::string(address),
                .Options = std::move(options),
                .TTLMs = static_cast<int64_t>(message.ttl().milliseconds()),
                .NumberStream = numbered ? std::string(numbered->Stream) : std::string(),
                .Number = numbered ? numbered->Number : 0};
  // The error wraps both ErrSend and the store's own error, so Is matches either.
  if (Error err = store_->Put(std::move(record), numbered ? numbered->Placed : nullptr)) {
    return Error::Wrapping(fmt::format("{} {}: {}", amqp::ErrSend, address, err),
                           {amqp::ErrSend, err});
  }
  return {};
}

std::chrono::nanoseconds OutboxConnection::SendTimeout() const { return target_.SendTimeout(); }

// Each counter is loaded on its own, so the four values are not one consistent snapshot.
DrainCounts OutboxConnection::Drained() const {
  return DrainCounts{.Sent = sent_.load(),
                     .Replayed = replayed_.load(),
                     .DroppedTTL = droppedTTL_.load(),
                     .Rejected = rejected_.load()};
}

void OutboxConnection::DrainLoop(std::stop_token stop) {
  // The backlog's chain-monitoring gauges cost a query of the store: refreshed once per idle
  // wait at most, not once per message drained.
  auto backlogDue = std::chrono::steady_clock::time_point();
  while (!stop.stop_requested()) {
    uint64_t seen;
    {
      MutexLock lock(wake_->mutex);
      // The count is sampled before the pass. A store during the pass changes it, so the wait
      // below returns at once instead of losing that wake-up.
      seen = wake_->count;
    }
    // One message per stream per pass: a stream with a backlog does not hold up the others.
    bool handled = false;
    // The wait ends at the idle period or at the earliest retry time of a paused stream, whichever
    // comes first.
    auto earliest = std::chrono::steady_clock::now() + kIdleWait;
    for (const std::string& stream : store_->Streams()) {
      if (stop.stop_requested()) return;
      StreamCursor& cursor = cursors_[stream];
      if (std::chrono::steady_clock::now() < cursor.retryAt) {
        earliest = std::min(earliest, cursor.retryAt);
        continue;
      }
      handled = DrainOne(stream, cursor) || handled;
      LogExpired(stream, cursor);
    }
    if (const auto now = std::chrono::steady_clock::now(); now >= backlogDue) {
      chainMonitoring_->SetBacklog(store_->Queued(), NowMs());
      backlogDue = now + kIdleWait;
    }
    // Progress on any stream means more may be ready, so the loop runs again without waiting.
    if (handled) continue;
    MutexLock lock(wake_->mutex);
    // Returns on a stop request, at the deadline, or when OnStored has counted a new store.
    wake_->changed.wait_until(lock, stop, earliest,
                              [&]() PLO_REQUIRES(wake_->mutex) { return wake_->count != seen; });
  }
}

bool OutboxConnection::DrainOne(const std::string& stream, StreamCursor& cursor) {
  if (cursor.ahead.empty()) {
    // Reads up to kReadAhead records with ids after afterId; an empty batch means the stream is
    // drained for now.
    auto next = store_->Next(stream, cursor.afterId, kReadAhead);
    if (!next) {
      Logger().WithError(next.error()).Warn("outbox read failed");
      cursor.Pause();
      return false;
    }
    cursor.ahead.assign(std::make_move_iterator(next->begin()),
                        std::make_move_iterator(next->end()));
  }
  if (cursor.ahead.empty()) return false;
  const Record& record = cursor.ahead.front();
  // Clamped at 0 so a wall clock set back cannot make the wait negative.
  const int64_t waitedMs = std::max<int64_t>(0, NowMs() - record.StoredAtMs);
  // A TTL of 0 means no expiry. With a TTL of 5000 and 5000 ms waited, the message is dropped
  // unsent.
  if (record.TTLMs > 0 && waitedMs >= record.TTLMs) {
    // Removed before Advance, which destroys record.
    store_->Remove(record.Id);
    cursor.Advance();
    cursor.failed = false;
    ++droppedTTL_;
    chainMonitoring_->DroppedTTL();
    ++cursor.expiredSinceLog;
    return true;
  }
  proton::message message;
  try {
    message.decode(std::vector<char>(record.Body.begin(), record.Body.end()));
  } catch (const std::exception& e) {
    Logger()
        .With("stream", stream)
        .With("id", record.Id)
        .Error("outbox message undecodable, set aside: {}", e.what());
    // Set aside rather than retried, because the same bytes would fail to decode again.
    store_->SetAside(record.Id, e.what());
    cursor.Advance();
    ++rejected_;
    chainMonitoring_->Rejected();
    return true;
  }
  // Sends only the remaining time: a TTL of 5000 after 1200 ms waited goes out with 3800.
  if (record.TTLMs > 0) message.ttl(proton::duration(record.TTLMs - waitedMs));
  Error err = target_.SendWithOpts(drainContext_.first, stream, record.Address, std::move(message),
                                   record.Options);
  if (!err) {
    store_->Remove(record.Id);
    // Counted as replayed when accepted after a failed attempt on this cursor, or when stored
    // before this connection started, that is, left from an earlier run.
    if (cursor.failed || record.StoredAtMs < startedAtMs_) {
      ++replayed_;
      chainMonitoring_->Replayed();
    }
    ++sent_;
    cursor.failed = false;
    cursor.Advance();  // record goes with it
    return true;
  }
  if (Is(err, amqp::ErrRejected)) {
    Logger()
        .With("stream", stream)
        .With("id", record.Id)
        .WithError(err)
        .Warn("outbox message rejected by the broker, set aside");
    store_->SetAside(record.Id, err.Message());
    cursor.Advance();
    cursor.failed = false;
    ++rejected_;
    chainMonitoring_->Rejected();
    return true;
  }
  // Released, modified, timed out or no connection: the same bytes go again later.
  cursor.failed = true;
  // The cursor is not advanced, and the stream is skipped until kRetryDelay has passed.
  cursor.Pause();
  return false;
}

void OutboxConnection::LogExpired(const std::string& stream, StreamCursor& cursor) {
  if (cursor.expiredSinceLog == 0) return;
  const auto now = std::chrono::steady_clock::now();
  // Expired messages are counted per stream and logged as at most one line per stream per
  // kExpiryLogPeriod.
  if (now - cursor.lastExpiryLog < kExpiryLogPeriod) return;
  Logger()
      .With("stream", stream)
      .With("messages", cursor.expiredSinceLog)
      .Warn("outbox messages expired before they could be sent, dropped");
  // Reset only after a line is written, so the count covers every expiry since the last one.
  cursor.expiredSinceLog = 0;
  cursor.lastExpiryLog = now;
}

}  // namespace plo::outbox
