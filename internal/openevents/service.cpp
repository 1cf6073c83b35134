/*
 * Implements the open-events service. For a list of active failures, it parses each activation
 * time, builds one events message and hands it to a shore::Sequence that numbers and sends it.
 * HandleOpenEvents wraps done in the metrics recorder before anything else, so an outcome is
 * recorded even when parsing or building fails before any send. ParseAndSetTimeStamps fills opened
 * on the events in place, and BuildMessage then reads those values.
 */
#include "internal/openevents/service.h"

#include "internal/events/service.h"
#include "internal/shore/send.h"
#include "internal/tcms/timestamp.h"
#include "lib/enumeration/builders.h"
#include "lib/logging/log.h"

namespace plo::openevents {

namespace {
// This is the TTL handed to BuildEventsMessage; the tests expect 3h on the sent message.
constexpr std::chrono::hours kOpenEventsTTL{3};
constexpr std::string_view kMessageType = "openevents";
constexpr std::string_view kPloMessageType = "openevents";
constexpr std::string_view kReportedBy = "TCMS";
}  // namespace

OpenEvent NewOpenEvent(std::string code, std::string timeStamp) {
  return OpenEvent{.code = std::move(code), .timeStamp = std::move(timeStamp)};
}

Service::Service(amqp::Connection& amqpConn, metrics::Metrics& metrics,
                 std::string rollingStockNumber)
    : address_(shore::GetEventsAddress(rollingStockNumber)),
      rollingStockNumber_(std::move(rollingStockNumber)),
      metrics_(metrics),
      sequenceNumber_(amqpConn, std::string(kMessageType)) {}

void Service::HandleOpenEvents(Executor& executor, std::vector<OpenEvent> openEvents,
                               shore::Sequence::Done done) {
  // The wrap comes first so that the early returns below also pass through the recorder.
  done = shore::Recording(metrics_, address_, kMessageType, std::move(done));
  // The loop stops at the first bad time, so SendAsync is never reached and the sequence number is
  // not used.
  if (Error err = ParseAndSetTimeStamps(openEvents)) return done(std::move(err));
  auto outgoing = BuildMessage(openEvents);
  if (!outgoing) return done(outgoing.error());
  sequenceNumber_.SendAsync(executor, std::move(*outgoing), std::move(done));
}

Error Service::ParseAndSetTimeStamps(std::vector<OpenEvent>& openEvents) {
  for (OpenEvent& event : openEvents) {
    auto opened = tcms::ParseTimestamp(event.timeStamp);
    if (!opened) return opened.error();
    // Only the parsed time point is kept; the original text stays in timeStamp for logging.
    event.opened = opened->Time;
  }
  return {};
}

Result<shore::Outgoing> Service::BuildMessage(const std::vector<OpenEvent>& openEvents) const {
  enumeration::OpenEventMessageBuilder builder = enumeration::NewOpenEventMessageBuilder();
  builder.WithCreatedTimestamp(std::chrono::system_clock::now())
      .WithReportedBy(std::string(kReportedBy));
  for (const OpenEvent& event : openEvents) {
    // The level check avoids formatting the opened time for every event when debug is off.
    if (log::Enabled(log::Level::Debug)) {
      log::Debug("added open event: {{code:{} timeStamp:{} opened:{}}}", event.code,
                 event.timeStamp, enumeration::FormatCreatedTime(event.opened));
    }
    // Every event is added in list order, duplicates of a code included.
    builder.AddOpenEvent(event.code, event.opened);
  }
  return events::BuildEventsMessage({.Address = address_,
                                     .RollingStockNumber = rollingStockNumber_,
                                     .TTL = kOpenEventsTTL,
                                     .PloMessageType = kPloMessageType},
                                    builder.Build());
}

std::unique_ptr<Service> NewService(amqp::Connection& amqpConn, metrics::Metrics& metrics,
                                    std::string rollingStockNumber) {
  return std::make_unique<Service>(amqpConn, metrics, std::move(rollingStockNumber));
}

}  // namespace plo::openevents
