/*
 * Builds and sends TCMS diagnostic events. HandleEvent first wraps done so that one sent_ok or
 * sent_nok metric is recorded whatever happens. It then builds the message at once: BuildMessage
 * parses the times and fills the event body, and BuildEventsMessage puts the shore frame around
 * it. Finally it hands the result to the Sequence, which numbers and sends it on the executor.
 * BuildEventsMessage is free-standing so other code on the events link can frame its messages the
 * same way.
 */
#include "internal/events/service.h"

#include "internal/shore/frame.h"
#include "internal/shore/send.h"
#include "internal/tcms/timestamp.h"
#include "lib/enumeration/builders.h"

namespace plo::events {

namespace {
// Seven days, in hours.
constexpr std::chrono::hours kEventsTTL{7 * 24};
// kMessageType labels the metrics and names the sequence; kPloMessageType goes into the
// "plo-message-type" property.
constexpr std::string_view kMessageType = "events";
constexpr std::string_view kPloMessageType = "event";
constexpr std::string_view kReportedBy = "TCMS";
}  // namespace

Result<shore::Outgoing> BuildEventsMessage(const EventsMessage& frame, amqp::Map payload) {
  auto message = shore::NewFramedMessage({.Address = frame.Address,
                                          .Created = std::chrono::system_clock::now(),
                                          .TTL = frame.TTL,
                                          .RollingStockNumber = frame.RollingStockNumber})
                     .WithDurability(true)
                     .WithProperty("plo-message-type", frame.PloMessageType)
                     .WithPayload(amqp::Value(std::move(payload)))
                     .Build();
  // A frame that fails to build is returned as the error; no Outgoing is made.
  if (!message) return Fail(message.error());
  return shore::Outgoing{
      .SenderName = kEventsSenderName, .Address = frame.Address, .Message = std::move(*message)};
}

Service::Service(amqp::Connection& amqpConn, metrics::Metrics& metrics,
                 std::string rollingStockNumber)
    : address_(shore::GetEventsAddress(rollingStockNumber)),
      rollingStockNumber_(std::move(rollingStockNumber)),
      metrics_(metrics),
      sequenceNumber_(amqpConn, std::string(kMessageType)) {}

void Service::HandleEvent(Executor& executor, std::string_view eventCode, std::string_view category,
                          std::string_view openedTimestamp, std::string_view closedTimestamp,
                          shore::Sequence::Done done) {
  // Wrapping first means every early return below, including a bad timestamp, still records
  // sent_nok.
  done = shore::Recording(metrics_, address_, kMessageType, std::move(done));
  auto outgoing = BuildMessage(eventCode, category, openedTimestamp, closedTimestamp);
  // A build failure goes straight to done: nothing reaches the sequence, so the sequence number is
  // not used.
  if (!outgoing) return done(outgoing.error());
  sequenceNumber_.SendAsync(executor, std::move(*outgoing), std::move(done));
}

Result<shore::Outgoing> Service::BuildMessage(std::string_view eventCode, std::string_view category,
                                              std::string_view openedTimestamp,
                                              std::string_view closedTimestamp) const {
  // The opened time is required; if it fails to parse, the builder is never filled.
  auto opened = tcms::ParseTimestamp(openedTimestamp);
  if (!opened) return Fail(opened.error());
  enumeration::EventMessageBuilder builder = enumeration::NewEventMessageBuilder();
  builder.WithEventCode(std::string(eventCode))
      .WithReportedBy(std::string(kReportedBy))
      .WithCategory(std::string(category))
      .WithOpenedTimestamp(opened->Time)
      .WithCreatedTimestamp(std::chrono::system_clock::now());
  // An empty closed time leaves the "closed" key out; a non-empty one must parse, or the whole
  // event fails.
  if (!closedTimestamp.empty()) {
    auto closed = tcms::ParseTimestamp(closedTimestamp);
    if (!closed) return Fail(closed.error());
    builder.WithClosedTimestamp(closed->Time);
  }
  return BuildEventsMessage({.Address = address_,
                             .RollingStockNumber = rollingStockNumber_,
                             .TTL = kEventsTTL,
                             .PloMessageType = kPloMessageType},
                            builder.Build());
}

std::unique_ptr<Service> NewService(amqp::Connection& amqpConn, metrics::Metrics& metrics,
                                    std::string rollingStockNumber) {
  return std::make_unique<Service>(amqpConn, metrics, std::move(rollingStockNumber));
}

}  // namespace plo::events
