// The events service: forwards each TCMS diagnostic event to shore the moment it arrives, on the
// events address, which it shares (address, sender link and frame) with the open-events service.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/shore/sequence.h"
#include "internal/tcms/sequence.h"
#include "lib/amqp/connection.h"
#include "lib/amqp/value.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/metrics/metrics.h"

namespace plo::events {

// The sender link of events and open events.
inline constexpr std::string_view kEventsSenderName = "xel-plo-dorn-events";

// One message on the events address: the shore frame, durable, with "plo-message-type", the
// payload map as the body's one element; for the shared events link, numbered at its turn.
// Returns the message or the build error.
struct EventsMessage {
  std::string_view Address;
  std::string_view RollingStockNumber;
  std::chrono::milliseconds TTL;
  std::string_view PloMessageType;
};
Result<shore::Outgoing> BuildEventsMessage(const EventsMessage& frame, amqp::Map payload);

// Not copyable or movable: the API handler keeps a reference to it.
class Service {
 public:
  Service(amqp::Connection& amqpConn, metrics::Metrics& metrics, std::string rollingStockNumber);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The sequence check of the TCMS header's number. Never rejects.
  void CheckSequence(uint32_t sequenceNumber) { lastSequenceNumberFromTCMS_.Check(sequenceNumber); }

  // Sends one event (7 days to live): "code", "reported_by" TCMS, "category", "opened",
  // "created", and "closed" when closedTimestamp is not empty, times in UTC. A time that does not
  // parse fails with the parser's error and sends nothing. Records one metric either way; the
  // sequence number advances as Sequence says. Safe from any number of threads: sends go one at
  // a time, in order of arrival. The message is built before this returns; done gets the outcome
  // (see Sequence::SendAsync).
  void HandleEvent(Executor& executor, std::string_view eventCode, std::string_view category,
                   std::string_view openedTimestamp, std::string_view closedTimestamp,
                   shore::Sequence::Done done);

  const std::string& Address() const { return address_; }

 private:
  Result<shore::Outgoing> BuildMessage(std::string_view eventCode, std::string_view category,
                                       std::string_view openedTimestamp,
                                       std::string_view closedTimestamp) const;

  const std::string address_;
  const std::string rollingStockNumber_;
  metrics::Metrics& metrics_;
  shore::Sequence sequenceNumber_;  // carried by the next message
  tcms::SequenceCheck lastSequenceNumberFromTCMS_{tcms::kEventsSequenceWarning};
};

std::unique_ptr<Service> NewService(amqp::Connection& amqpConn, metrics::Metrics& metrics,
                                    std::string rollingStockNumber);

}  // namespace plo::events
