/*
 * Keeps one process-wide propagator behind an atomic shared pointer and one span context per
 * thread. Inject has the installed propagator fill a carrier, then copies traceparent into the
 * correlation id and every other entry into prefixed message annotations.
 * W3CTraceContextPropagator reads the thread's span, so a ScopedSpanContext must be open around
 * Inject for it to write anything.
 */
#include "lib/amqp/tracing/tracing.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <proton/annotation_key.hpp>
#include <proton/message_id.hpp>
#include <proton/symbol.hpp>
#include <utility>

namespace plo::amqp::tracing {

namespace {

constexpr std::string_view kTraceParentKey = "traceparent";
constexpr std::string_view kTraceStateKey = "tracestate";
constexpr std::string_view kAnnotationPrefix = "_trace_";
constexpr std::string_view kTraceParentVersion = "00";

// Writes nothing: the platform default.
class NoopPropagator : public Propagator {
 public:
  void Inject(const Context& /*context*/, Carrier& /*carrier*/) const override {}
};

// Built once, on first use, already holding the no-op propagator, so GetPropagator never returns
// null.
std::atomic<std::shared_ptr<const Propagator>>& Installed() {
  static std::atomic<std::shared_ptr<const Propagator>> installed{
      std::make_shared<NoopPropagator>()};
  return installed;
}

// Zero identifiers make it invalid until a ScopedSpanContext sets one on this thread.
thread_local SpanContext currentSpan;

// Whether Proton will write a properties section for the message (any of its fields set).
bool HasPropertiesSection(const proton::message& m) {
  return !m.id().empty() || !m.user().empty() || !m.to().empty() || !m.subject().empty() ||
         !m.reply_to().empty() || !m.correlation_id().empty() || !m.content_type().empty() ||
         !m.content_encoding().empty() || m.expiry_time().milliseconds() != 0 ||
         m.creation_time().milliseconds() != 0 || !m.group_id().empty() ||
         m.group_sequence() != 0 || !m.reply_to_group_id().empty();
}

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

void SetPropagator(std::shared_ptr<const Propagator> propagator) {
  if (!propagator) propagator = std::make_shared<NoopPropagator>();
  // Other threads may keep injecting, and a call that already loaded the old propagator keeps it
  // alive through its own shared pointer.
  Installed().store(std::move(propagator));
}

std::shared_ptr<const Propagator> GetPropagator() { return Installed().load(); }

void Inject(const Context& context, proton::message* message) {
  // A message without a properties section stays as it is, even with a propagator that would
  // write.
  if (message == nullptr || !HasPropertiesSection(*message)) return;
  Carrier carrier;
  GetPropagator()->Inject(context, carrier);
  if (carrier.empty()) return;
  const auto traceParent = carrier.find(std::string(kTraceParentKey));
  // Set even without a traceparent entry, to empty text then.
  message->correlation_id(traceParent == carrier.end() ? std::string() : traceParent->second);
  for (const auto& [key, value] : carrier) {
    if (key == kTraceParentKey) continue;
    // std::map iterates in key order, so annotations are added sorted by key; "tracestate" becomes
    // "_trace_tracestate".
    message->message_annotations().put(proton::symbol(fmt::format("{}{}", kAnnotationPrefix, key)),
                                       proton::value(value));
  }
}

bool SpanContext::IsValid() const { return !AllZero(TraceID) && !AllZero(SpanID); }

ScopedSpanContext::ScopedSpanContext(SpanContext span)
    : previous_(std::exchange(currentSpan, std::move(span))) {}

ScopedSpanContext::~ScopedSpanContext() { currentSpan = std::move(previous_); }

const SpanContext& CurrentSpanContext() { return currentSpan; }

void W3CTraceContextPropagator::Inject(const Context& /*context*/, Carrier& carrier) const {
  const SpanContext& span = CurrentSpanContext();
  if (!span.IsValid()) return;
  carrier[std::string(kTraceParentKey)] =
      fmt::format("{}-{:02x}-{:02x}-{:02x}", kTraceParentVersion, fmt::join(span.TraceID, ""),
                  fmt::join(span.SpanID, ""), span.Flags);
  if (!span.TraceState.empty()) carrier[std::string(kTraceStateKey)] = span.TraceState;
}

}  // namespace plo::amqp::tracing
