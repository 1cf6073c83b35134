// The open-events service: for every TCMS active-failures message, one message to shore with the
// list of failures active at that moment (an empty list says none is), on the events address and
// link that it shares with the events service.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/shore/sequence.h"
#include "internal/tcms/sequence.h"
#include "lib/amqp/connection.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/metrics/metrics.h"

namespace plo::openevents {

// One active failure.
struct OpenEvent {
  std::string code;
  std::string timeStamp;                           // its activation time as TCMS wrote it
  std::chrono::system_clock::time_point opened{};  // timeStamp parsed, filled in by the service
};

OpenEvent NewOpenEvent(std::string code, std::string timeStamp);

// Not copyable or movable: the API handler keeps a reference to it.
class Service {
 public:
  Service(amqp::Connection& amqpConn, metrics::Metrics& metrics, std::string rollingStockNumber);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The sequence check of the TCMS header's number. Never rejects.
  void CheckSequence(uint32_t sequenceNumber) { lastSequenceNumberFromTCMS_.Check(sequenceNumber); }

  // Sends one message (3 hours to live) with "created", "reported_by" TCMS and "events": one
  // {"code", "opened"} per distinct code, the time of the last one of that code, in UTC. Any
  // activation time that does not parse fails the whole list and sends nothing. Records one
  // metric either way; the sequence number advances as Sequence says. Safe from any number of
  // threads: sends go one at a time, in order of arrival. The message is built before this
  // returns; done gets the outcome (see Sequence::SendAsync).
  void HandleOpenEvents(Executor& executor, std::vector<OpenEvent> openEvents,
                        shore::Sequence::Done done);

  const std::string& Address() const { return address_; }

 private:
  static Error ParseAndSetTimeStamps(std::vector<OpenEvent>& openEvents);
  Result<shore::Outgoing> BuildMessage(const std::vector<OpenEvent>& openEvents) const;

  const std::string address_;
  const std::string rollingStockNumber_;
  metrics::Metrics& metrics_;
  shore::Sequence sequenceNumber_;  // carried by the next message
  tcms::SequenceCheck lastSequenceNumberFromTCMS_{tcms::kOpenEventsSequenceWarning};
};

std::unique_ptr<Service> NewService(amqp::Connection& amqpConn, metrics::Metrics& metrics,
                                    std::string rollingStockNumber);

}  // namespace plo::openevents
