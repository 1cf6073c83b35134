// The outbox's metrics: per stream the queued messages, their bytes and the age of the oldest,
// and the counts of stored, sent, replayed, dropped and rejected messages and of syncs, read from
// the outbox at scrape time, and the summary of them shown in /infoz. Registered only when the
// outbox is on.
#pragma once

#include <string>

#include "lib/base/error.h"
#include "lib/metrics/prometheus/registry.h"
#include "lib/outbox/outbox_connection.h"

namespace plo::outbox {

// Registers the outbox's families in registry. outbox must outlive every scrape of registry.
Error RegisterMetrics(metrics::prometheus::Registry& registry, OutboxConnection& outbox);

// The outbox's state as one JSON object, for /infoz: {"enabled":true,"directory":...,
// "queued_messages":N,"queued_bytes":N,"oldest_age_seconds":S,"dropped":{"ttl":N,"size":N,
// "damaged":N},"rejected":N,"replayed":N}, totals over every stream (oldest age 0 when empty).
std::string InfoJSON(OutboxConnection& outbox);

}  // namespace plo::outbox
