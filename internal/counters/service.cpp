/*
 * Wires the counters service to the shared enumerated sender. A constant kind gives the sender the
 * counters link name, lifetime, body builder, partial-send rule and log texts. Each HandleCounters
 * call hands the whole counters map to that sender, which builds one message per enumeration file
 * and reports to done. The service holds no state besides the sender and the TCMS sequence check.
 */
#include "internal/counters/service.h"

#include "internal/shore/send.h"
#include "lib/enumeration/builders.h"

namespace plo::counters {

namespace {

// The counters body: the file's identifier as "enumeration", the creation time, and the converted
// values as the counters list.
amqp::Map Body(std::string identifier, std::chrono::system_clock::time_point created,
               amqp::List payload) {
  return enumeration::NewCounterMessageBuilder()
      .WithEnumeration(std::move(identifier))
      .WithCreatedTimestamp(created)
      .WithCountersList(std::move(payload))
      .Build();
}

// SendPartial lets a file with some unconvertible counters go out with null in their places; the
// {} slots take the error, the file identifier or the count.
constexpr shore::EnumeratedKind kCounters{
    .SenderName = "xel-plo-dorn-counters",
    .MessageType = "counters",
    .TTL = std::chrono::hours(3),
    .Body = Body,
    .SendPartial = true,
    .PartialWarning = "failed to convert some counters to AMQP payload, sending the rest",
    .ConversionFailure = "failed to convert all counters to AMQP payload: {}",
    .SendFailure = "Failed to send counters for enumeration file '{}' via amqp",
    .Sent = "sent {} counters for enumeration {}",
    .EmptyInput = "empty counters message ignored for amqp",
};

}  // namespace

Service::Service(amqp::Connection& amqpConn, metrics::Metrics& metrics,
                 const std::vector<enumeration::EnumerationV1>& files,
                 std::string rollingStockNumber)
    : sender_(kCounters, amqpConn, metrics, files, shore::GetCountersAddress(rollingStockNumber),
              rollingStockNumber) {}

void Service::HandleCounters(Executor& executor, const Counters& counters,
                             shore::Sequence::Done done) {
  sender_.SendValues(executor, counters, std::move(done));
}

std::unique_ptr<Service> NewService(amqp::Connection& amqpConn, metrics::Metrics& metrics,
                                    const std::vector<enumeration::EnumerationV1>& files,
                                    std::string rollingStockNumber) {
  return std::make_unique<Service>(amqpConn, metrics, files, std::move(rollingStockNumber));
}

}  // namespace plo::counters
