// The outbox's lines in the chain-monitoring spool file, all under the title "ToKOVA_outbox": the
// messages dropped (time-to-live passed, room made) and rejected by the broker, those replayed
// (rates since the start), and the backlog: messages queued and the age of the oldest (gauges).
#pragma once

#include <cstdint>
#include <memory>

#include "lib/chainmonitoring/metric.h"
#include "lib/chainmonitoring/spooler.h"
#include "lib/outbox/store.h"

namespace plo::outbox {

class ChainMonitoring {
 public:
  // Obtains the lines from spooler (which must outlive this); the rates start at 0.
  explicit ChainMonitoring(chainmonitoring::Spooler& spooler);

  void DroppedTTL() const { Increment(droppedTTL_, 1); }
  void DroppedForRoom(uint64_t messages) const { Increment(droppedSize_, messages); }
  void Rejected() const { Increment(rejected_, 1); }
  void Replayed() const { Increment(replayed_, 1); }
  // The backlog as of nowMs (Unix milliseconds).
  void SetBacklog(const Backlog& backlog, int64_t nowMs) const;

 private:
  using Rate = std::shared_ptr<chainmonitoring::RateMetric>;
  using Gauge = std::shared_ptr<chainmonitoring::GaugeMetric>;
  // A line the spooler refused (logged there) is nullptr and stays silent.
  static void Increment(const Rate& rate, uint64_t n);

  const Rate droppedTTL_, droppedSize_, rejected_, replayed_;
  const Gauge queuedMessages_, oldestAge_;
};

}  // namespace plo::outbox
