/*
 * Obtains the outbox's rate and gauge lines from the spooler once, at construction, and updates
 * them from the outbox's events. Any line the spooler returned as null is skipped at each use.
 */
#include "lib/outbox/chain_monitoring.h"

#include <string>

#include "lib/chainmonitoring/prefix.h"
#include "lib/outbox/common_internal.h"

namespace plo::outbox {

namespace {

constexpr std::string_view kName = "outbox";
using detail::kMillisecondsPerSecond;

std::string Title() { return chainmonitoring::GetName(chainmonitoring::Prefix::ToKOVA, kName); }

std::shared_ptr<chainmonitoring::RateMetric> StartedRate(chainmonitoring::Spooler& spooler,
                                                         std::string_view subtitle) {
  auto rate = spooler.Rate(Title(), subtitle);
  if (rate) rate->IncrementBy(0);  // the line shows 0 until the first count
  return rate;
}

}  // namespace

ChainMonitoring::ChainMonitoring(chainmonitoring::Spooler& spooler)
    : droppedTTL_(StartedRate(spooler, "dropped_ttl")),
      droppedSize_(StartedRate(spooler, "dropped_size")),
      rejected_(StartedRate(spooler, "rejected")),
      replayed_(StartedRate(spooler, "replayed")),
      queuedMessages_(spooler.Gauge(Title(), "queued_messages")),
      oldestAge_(spooler.Gauge(Title(), "oldest_age")) {
  // The age is pushed in seconds, because SetBacklog divides milliseconds by
  // kMillisecondsPerSecond.
  if (oldestAge_) oldestAge_->WithUnit(chainmonitoring::Unit::Seconds);
}

void ChainMonitoring::Increment(const Rate& rate, uint64_t n) {
  if (rate) rate->IncrementBy(static_cast<int64_t>(n));
}

void ChainMonitoring::SetBacklog(const Backlog& backlog, int64_t nowMs) const {
  if (queuedMessages_) queuedMessages_->SetValue(static_cast<double>(backlog.Messages));
  if (oldestAge_) {
    // An OldestStoredAtMs of 0 means no message is queued, so the age is 0 rather than the whole
    // Unix time. Otherwise, stored at 10000 and now 12500, the line shows 2.5 seconds.
    const int64_t ageMs = backlog.OldestStoredAtMs == 0 ? 0 : nowMs - backlog.OldestStoredAtMs;
    oldestAge_->SetValue(static_cast<double>(ageMs) / kMillisecondsPerSecond);
  }
}

}  // namespace plo::outbox
