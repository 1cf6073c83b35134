#include "internal/events/service.h"

#include "internal/shore/frame.h"
#include "internal/shore/send.h"
#include "internal/tcms/timestamp.h"
#include "lib/enumeration/builders.h"

namespace plo::events {

namespace {
constexpr std::chrono::hours kEventsTTL{7 * 24};
constexpr std::string_view kMessageType = "events";
constexpr std::string_view kPloMessageType = "event";
constexpr std::string_view kReportedBy = "TCMS";
}  // namespace

Error SendEventsMessage(amqp::Connection& amqpConn, const Context& ctx, const EventsMessage& frame,
                        amqp::Map payload) {
  auto message = shore::NewFramedMessage({.Address = frame.Address,
                                          .Created = std::chrono::system_clock::now(),
                                          .TTL = frame.TTL,
                                          .Sequence = frame.Numbered.Number,
                                          .RollingStockNumber = frame.RollingStockNumber})
                     .WithDurability(true)
                     .WithProperty("plo-message-type", frame.PloMessageType)
                     .WithPayload(amqp::Value(std::move(payload)))
                     .Build();
  if (!message) return message.error();
  return amqpConn.SendNumbered(ctx, kEventsSenderName, frame.Address, std::move(*message),
                               shore::SenderOptionsFor(kEventsSenderName), frame.Numbered);
}

Service::Service(amqp::Connection& amqpConn, metrics::Metrics& metrics,
                 std::string rollingStockNumber)
    : address_(shore::GetEventsAddress(rollingStockNumber)),
      rollingStockNumber_(std::move(rollingStockNumber)),
      amqpConn_(amqpConn),
      metrics_(metrics),
      sequenceNumber_(amqpConn, std::string(kMessageType)) {}

Error Service::HandleEvent(const Context& ctx, std::string_view eventCode,
                           std::string_view category, std::string_view openedTimestamp,
                           std::string_view closedTimestamp) {
  shore::SendAttempt attempt(metrics_, address_, kMessageType);
  if (Error err =
          sequenceNumber_.SendNext(ctx, amqpConn_.SendTimeout(),
                                   [&](const Context& sendCtx, const amqp::Numbered& numbered) {
                                     return SendOverAmqp(sendCtx, numbered, eventCode, category,
                                                         openedTimestamp, closedTimestamp);
                                   })) {
    return err;
  }
  attempt.Succeeded();
  return {};
}

Error Service::SendOverAmqp(const Context& ctx, const amqp::Numbered& numbered,
                            std::string_view eventCode, std::string_view category,
                            std::string_view openedTimestamp, std::string_view closedTimestamp) {
  auto opened = tcms::ParseTimestamp(openedTimestamp);
  if (!opened) return opened.error();
  enumeration::EventMessageBuilder builder = enumeration::NewEventMessageBuilder();
  builder.WithEventCode(std::string(eventCode))
      .WithReportedBy(std::string(kReportedBy))
      .WithCategory(std::string(category))
      .WithOpenedTimestamp(opened->Time)
      .WithCreatedTimestamp(std::chrono::system_clock::now());
  if (!closedTimestamp.empty()) {
    auto closed = tcms::ParseTimestamp(closedTimestamp);
    if (!closed) return closed.error();
    builder.WithClosedTimestamp(closed->Time);
  }
  return SendEventsMessage(amqpConn_, ctx,
                           {.Address = address_,
                            .RollingStockNumber = rollingStockNumber_,
                            .Numbered = numbered,
                            .TTL = kEventsTTL,
                            .PloMessageType = kPloMessageType},
                           builder.Build());
}

std::unique_ptr<Service> NewService(amqp::Connection& amqpConn, metrics::Metrics& metrics,
                                    std::string rollingStockNumber) {
  return std::make_unique<Service>(amqpConn, metrics, std::move(rollingStockNumber));
}

}  // namespace plo::events
