/*
 * Exposes the outbox's state to Prometheus through a collector that reads the store and the
 * drainer's counters at each scrape, and builds the /infoz summary from the same sources. Describe
 * fixes the families and their order; Collect copies that list and fills each family by its
 * position in it. Per-stream gauges come from the store's State, totals from the store's Counted
 * and the connection's Drained.
 */
#include "lib/outbox/metrics.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/strings.h"
#include "lib/outbox/common_internal.h"

namespace plo::outbox {

namespace {

namespace prom = metrics::prometheus;

constexpr std::string_view kStreamLabel = "stream";
constexpr std::string_view kReasonLabel = "reason";
using detail::kMillisecondsPerSecond;

prom::Family NewFamily(std::string name, std::string help, prom::MetricKind kind,
                       std::vector<std::string> labels = {}) {
  prom::Family family;
  family.Name = std::move(name);
  family.Help = std::move(help);
  family.Kind = kind;
  family.LabelNames = std::move(labels);
  return family;
}

// Appends one sample; a family without labels takes a single sample with no label values.
void Add(prom::Family& family, double value, std::vector<std::string> labelValues = {}) {
  prom::Sample& sample = family.Samples.emplace_back();
  sample.LabelValues = std::move(labelValues);
  sample.Value = value;
}

class Collector final : public prom::Collector {
 public:
  explicit Collector(OutboxConnection& outbox) : outbox_(outbox) {}

  // Collect addresses these families by index, 0 to 8, so an entry moved or added here must be
  // matched there.
  std::vector<prom::Family> Describe() const override {
    const std::string stream(kStreamLabel), reason(kReasonLabel);
    return {
        NewFamily("outbox_queued_messages", "Messages waiting in the outbox, by stream.",
                  prom::MetricKind::Gauge, {stream}),
        NewFamily("outbox_queued_bytes", "Bytes of the messages waiting in the outbox.",
                  prom::MetricKind::Gauge, {stream}),
        NewFamily("outbox_oldest_age_seconds", "Age of the oldest message waiting.",
                  prom::MetricKind::Gauge, {stream}),
        NewFamily("outbox_stored_total", "Messages stored in the outbox.",
                  prom::MetricKind::Counter),
        NewFamily("outbox_sent_total", "Messages of the outbox the broker accepted.",
                  prom::MetricKind::Counter),
        NewFamily("outbox_replayed_total",
                  "Messages accepted after a failed attempt or after a restart.",
                  prom::MetricKind::Counter),
        NewFamily("outbox_dropped_total",
                  "Messages dropped: expired (ttl), for room (size) or damaged (damaged).",
                  prom::MetricKind::Counter, {reason}),
        NewFamily("outbox_rejected_total", "Messages the broker rejected, set aside.",
                  prom::MetricKind::Counter),
        NewFamily("outbox_syncs_total", "Commits of the outbox that synced its file.",
                  prom::MetricKind::Counter),
    };
  }

  void Collect(std::vector<prom::Family>& out) const override {
    // Starts from Describe so names, help and kinds stay identical to what was described; only
    // samples are added.
    std::vector<prom::Family> families = Describe();
    const int64_t nowMs = detail::NowMs();
    for (const auto& [stream, state] : outbox_.Storage().State()) {
      Add(families[0], static_cast<double>(state.Messages), {stream});
      Add(families[1], static_cast<double>(state.Bytes), {stream});
      // The age is now minus the oldest message's store time, in seconds: a message stored 1500 ms
      // ago reads 1.5.
      Add(families[2], static_cast<double>(nowMs - state.OldestStoredAtMs) / kMillisecondsPerSecond,
          {stream});
    }
    const Counts counts = outbox_.Storage().Counted();
    const DrainCounts drained = outbox_.Drained();
    Add(families[3], static_cast<double>(counts.Stored));
    Add(families[4], static_cast<double>(drained.Sent));
    Add(families[5], static_cast<double>(drained.Replayed));
    // One dropped family fed from three sources: expiry is counted by the drainer, room and damage
    // by the store.
    Add(families[6], static_cast<double>(drained.DroppedTTL), {"ttl"});
    Add(families[6], static_cast<double>(counts.DroppedSize), {"size"});
    Add(families[6], static_cast<double>(counts.DroppedDamaged), {"damaged"});
    Add(families[7], static_cast<double>(drained.Rejected));
    Add(families[8], static_cast<double>(counts.Syncs));
    for (prom::Family& family : families) out.push_back(std::move(family));
  }

 private:
  OutboxConnection& outbox_;
};

}  // namespace

Error RegisterMetrics(metrics::prometheus::Registry& registry, OutboxConnection& outbox) {
  return registry.Register(std::make_shared<Collector>(outbox));
}

std::string InfoJSON(OutboxConnection& outbox) {
  // Sums over every stream. oldestMs stays 0 until the first stream, then keeps the smallest store
  // time: streams at 1000 and 400 give 400.
  int64_t messages = 0, bytes = 0, oldestMs = 0;
  for (const auto& [stream, state] : outbox.Storage().State()) {
    messages += state.Messages;
    bytes += state.Bytes;
    if (oldestMs == 0 || state.OldestStoredAtMs < oldestMs) oldestMs = state.OldestStoredAtMs;
  }
  const double oldestAge =
      oldestMs == 0 ? 0 : static_cast<double>(detail::NowMs() - oldestMs) / kMillisecondsPerSecond;
  const Counts counts = outbox.Storage().Counted();
  const DrainCounts drained = outbox.Drained();
  std::string out = R"({"enabled":true,"directory":)";
  AppendJSONString(outbox.Storage().Directory(), out, true);
  out +=
      fmt::format(R"(,"queued_messages":{},"queued_bytes":{},"oldest_age_seconds":{:.3f},)"
                  R"("dropped":{{"ttl":{},"size":{},"damaged":{}}},"rejected":{},"replayed":{}}})",
                  messages, bytes, oldestAge, drained.DroppedTTL, counts.DroppedSize,
                  counts.DroppedDamaged, drained.Rejected, drained.Replayed);
  return out;
}

}  // namespace plo::outbox
