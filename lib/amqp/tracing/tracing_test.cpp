/*
 * Checks Inject against the installed propagator: the default, and a W3C propagator without a
 * span, leave the encoded message unchanged byte for byte. The W3C one with a span writes
 * traceparent and tracestate, and fixed carriers show the empty correlation id and the skipped
 * message without properties.
 */
#include "lib/amqp/tracing/tracing.h"

#include <gtest/gtest.h>

#include <proton/annotation_key.hpp>
#include <proton/message_id.hpp>

namespace plo::amqp::tracing {
namespace {

// Writes a fixed carrier.
class FixedPropagator : public Propagator {
 public:
  explicit FixedPropagator(Carrier carrier) : carrier_(std::move(carrier)) {}
  void Inject(const Context& /*context*/, Carrier& carrier) const override { carrier = carrier_; }

 private:
  Carrier carrier_;
};

// Restores the default propagator when a test ends.
class TracingTest : public ::testing::Test {
 protected:
  // The propagator is process-wide, so each test puts the default back for the next.
  void TearDown() override { SetPropagator(nullptr); }
};

proton::message Message() {
  proton::message m(std::string("body"));
  // A subject gives the message a properties section, without which Inject writes nothing.
  m.subject("subject");
  return m;
}

SpanContext Span() {
  SpanContext span;
  // Trace ID bytes 0xa0 to 0xaf and span ID bytes 1 to 8, neither all zero, so the span is valid.
  for (size_t i = 0; i < span.TraceID.size(); ++i) span.TraceID[i] = static_cast<uint8_t>(0xa0 + i);
  for (size_t i = 0; i < span.SpanID.size(); ++i) span.SpanID[i] = static_cast<uint8_t>(i + 1);
  span.Flags = 1;
  return span;
}

TEST_F(TracingTest, DefaultPropagatorLeavesTheMessageUnchanged) {
  proton::message m = Message();
  const auto before = m.encode();
  ScopedSpanContext span(Span());
  Inject(Context::Background(), &m);
  EXPECT_EQ(m.encode(), before);
  // A null message must be ignored without a crash.
  Inject(Context::Background(), nullptr);
}

TEST_F(TracingTest, W3CPropagatorWithoutSpanLeavesTheMessageUnchanged) {
  SetPropagator(std::make_shared<W3CTraceContextPropagator>());
  proton::message m = Message();
  const auto before = m.encode();
  Inject(Context::Background(), &m);
  EXPECT_EQ(m.encode(), before);
}

TEST_F(TracingTest, W3CPropagatorWritesTraceParentAndState) {
  SetPropagator(std::make_shared<W3CTraceContextPropagator>());
  SpanContext span = Span();
  span.TraceState = "vendor=value";
  proton::message m = Message();
  {
    ScopedSpanContext scope(span);
    Inject(Context::Background(), &m);
  }
  // Leaving the scope restored this thread's previous, invalid span.
  EXPECT_FALSE(CurrentSpanContext().IsValid());
  EXPECT_EQ(proton::get<std::string>(m.correlation_id()),
            "00-a0a1a2a3a4a5a6a7a8a9aaabacadaeaf-0102030405060708-01");
  // Only tracestate becomes an annotation, since traceparent went to the correlation id.
  EXPECT_EQ(m.message_annotations().size(), 1U);
  EXPECT_EQ(
      proton::get<std::string>(m.message_annotations().get(proton::symbol("_trace_tracestate"))),
      "vendor=value");
}

TEST_F(TracingTest, CarrierWithoutTraceParentGivesAnEmptyCorrelationId) {
  SetPropagator(std::make_shared<FixedPropagator>(Carrier{{"baggage", "k=v"}}));
  proton::message m = Message();
  Inject(Context::Background(), &m);
  EXPECT_EQ(proton::get<std::string>(m.correlation_id()), "");
  EXPECT_EQ(proton::get<std::string>(m.message_annotations().get(proton::symbol("_trace_baggage"))),
            "k=v");
}

TEST_F(TracingTest, MessageWithoutPropertiesIsLeftAlone) {
  SetPropagator(std::make_shared<FixedPropagator>(Carrier{{"traceparent", "tp"}}));
  proton::message m(std::string("body"));
  const auto before = m.encode();
  Inject(Context::Background(), &m);
  EXPECT_EQ(m.encode(), before);
}

}  // namespace
}  // namespace plo::amqp::tracing
