// The connection the services send through when the outbox is on: a send stores the message
// durably and succeeds once it is synced; a drainer thread sends the stored messages through the
// real connection, each stream in stored order, and removes each only once the broker accepted
// it. A message is always sent as it was stored (only its time-to-live shrinks by its wait).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "lib/amqp/connection.h"
#include "lib/base/error.h"
#include "lib/base/mutex.h"
#include "lib/chainmonitoring/spooler.h"
#include "lib/outbox/chain_monitoring.h"
#include "lib/outbox/store.h"

namespace plo::outbox {

// What the drainer counted since the start.
struct DrainCounts {
  uint64_t Sent = 0;        // accepted by the broker
  uint64_t Replayed = 0;    // accepted after an earlier attempt failed, or stored by an earlier run
  uint64_t DroppedTTL = 0;  // expired while stored
  uint64_t Rejected = 0;    // rejected by the broker and set aside
};

class OutboxConnection final : public amqp::Connection {
 public:
  // Starts the drainer, which sends through target; target must outlive this connection. The
  // outbox's chain-monitoring lines are obtained from spooler, which must outlive it too.
  OutboxConnection(std::unique_ptr<Store> store, amqp::Connection& target,
                   chainmonitoring::Spooler& spooler);
  ~OutboxConnection() override;
  OutboxConnection(const OutboxConnection&) = delete;
  OutboxConnection& operator=(const OutboxConnection&) = delete;

  // Stops the drainer (the messages stay stored) and refuses sends afterwards; the target is
  // not closed.
  Error Close() override;
  // ErrDestroyed after Close; success otherwise, whether or not the broker is reachable.
  Error IsOperational() override;
  // Stores the message for the stream name. Success once it is synced; ErrDestroyed after
  // Close; a refusal (full, disk full, store failure) wraps amqp::ErrSend. ctx is not
  // consulted: the outcome of a store is always known when this returns.
  Error SendWithOpts(const Context& ctx, std::string_view name, std::string_view address,
                     proton::message message, std::optional<amqp::SenderOptions> options) override;
  // SendWithOpts in two steps: numbered.Placed is called once the message is queued for its
  // commit (its place and number fixed), then the sync is awaited. The stream's number is kept
  // with the message.
  Error SendNumbered(const Context& ctx, std::string_view name, std::string_view address,
                     proton::message message, std::optional<amqp::SenderOptions> options,
                     const amqp::Numbered& numbered) override;
  std::chrono::nanoseconds SendTimeout() const override;
  // The last number stored for the stream, by this run or an earlier one.
  std::optional<int64_t> LastNumber(std::string_view stream) override;

  Store& Storage() { return *store_; }
  DrainCounts Drained() const;

 private:
  struct StreamCursor {
    int64_t afterId = 0;       // the last message handed to the broker or dropped
    std::deque<Record> ahead;  // the stream's next messages after afterId, read ahead
    std::chrono::steady_clock::time_point retryAt{};
    std::chrono::steady_clock::time_point lastExpiryLog{};
    uint64_t expiredSinceLog = 0;
    bool failed = false;  // the last attempt at the stream's head failed
    // The head is handled: the next message becomes the head.
    void Advance();
    // The stream is not tried again before kRetryDelay has passed.
    void Pause();
  };
  // Stores the message, numbered when numbered is given (see SendNumbered).
  Error StoreMessage(std::string_view name, std::string_view address, proton::message message,
                     std::optional<amqp::SenderOptions> options, const amqp::Numbered* numbered);
  void DrainLoop(std::stop_token stop);
  // Sends (or drops) the stream's next message; true when one was handled.
  bool DrainOne(const std::string& stream, StreamCursor& cursor);
  // Logs the stream's expired messages at most once per kExpiryLogPeriod.
  void LogExpired(const std::string& stream, StreamCursor& cursor);

  const std::unique_ptr<Store> store_;
  amqp::Connection& target_;
  const int64_t startedAtMs_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> sent_{0}, replayed_{0}, droppedTTL_{0}, rejected_{0};
  // Shared with the store's callback, as wake_ below.
  const std::shared_ptr<const ChainMonitoring> chainMonitoring_;
  // The drainer's sends; cancelled by Close.
  const std::pair<Context, std::function<void()>> drainContext_ =
      Context::WithCancel(Context::Background());

  // Wakes the drainer after a store. Shared with the store's callback, which may still run while
  // this connection goes.
  struct Wake {
    Mutex mutex;
    std::condition_variable_any changed;
    uint64_t count PLO_GUARDED_BY(mutex) = 0;
  };
  const std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
  std::map<std::string, StreamCursor> cursors_;  // drainer thread only
  std::jthread drainer_;
};

}  // namespace plo::outbox
