// The outbox's metrics: per stream the queued messages, their bytes and the age of the oldest,
// and the counts of stored, sent, replayed, dropped and rejected messages and of syncs, read from
// the outbox at scrape time. Registered only when the outbox is on.
#pragma once

#include "lib/base/error.h"
#include "lib/metrics/prometheus/registry.h"
#include "lib/outbox/outbox_connection.h"

namespace plo::outbox {

// Registers the outbox's families in registry. outbox must outlive every scrape of registry.
Error RegisterMetrics(metrics::prometheus::Registry& registry, OutboxConnection& outbox);

}  // namespace plo::outbox
