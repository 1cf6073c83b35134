// Copies the trace context of the sending thread into an outgoing message, through one
// process-wide propagator. The default propagator writes nothing, so unless one is installed
// (the service installs none) messages leave unchanged. A W3C trace-context propagator is
// provided for installation.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <proton/message.hpp>
#include <string>

#include "lib/base/context.h"

namespace plo::amqp::tracing {

// Text-to-text carrier of trace context entries ("traceparent", "tracestate", ...).
using Carrier = std::map<std::string, std::string>;

// Writes the trace context of a call into a carrier. Implementations must be safe to call from
// any number of threads at once.
class Propagator {
 public:
  virtual ~Propagator() = default;
  virtual void Inject(const Context& context, Carrier& carrier) const = 0;
};

// Installs the process-wide propagator; nullptr restores the default, which writes nothing.
// Safe to call while other threads inject.
void SetPropagator(std::shared_ptr<const Propagator> propagator);
std::shared_ptr<const Propagator> GetPropagator();

// With a message that has a properties section and a propagator that writes something:
// properties.correlation-id = the carrier's "traceparent" (empty text when it has none), and
// message-annotations["_trace_" + key] = value for every other entry. Otherwise nothing changes.
void Inject(const Context& context, proton::message* message);

// The trace context of a span as W3C trace context carries it.
struct SpanContext {
  std::array<uint8_t, 16> TraceID{};
  std::array<uint8_t, 8> SpanID{};
  uint8_t Flags = 0;
  std::string TraceState;

  // Valid when neither identifier is all zeros.
  bool IsValid() const;
};

// Makes a span context the calling thread's current one for the lifetime of this object,
// restoring the previous one afterwards.
class ScopedSpanContext {
 public:
  explicit ScopedSpanContext(SpanContext span);
  ~ScopedSpanContext();
  ScopedSpanContext(const ScopedSpanContext&) = delete;
  ScopedSpanContext& operator=(const ScopedSpanContext&) = delete;

 private:
  SpanContext previous_;
};

// The calling thread's current span context (invalid when none is set).
const SpanContext& CurrentSpanContext();

// Writes "traceparent" (version 00) and, when not empty, "tracestate" of the calling thread's
// current span context; nothing without a valid one.
class W3CTraceContextPropagator : public Propagator {
 public:
  void Inject(const Context& context, Carrier& carrier) const override;
};

}  // namespace plo::amqp::tracing
