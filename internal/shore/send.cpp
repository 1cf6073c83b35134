/*
 * Builds the shore addresses from the rolling-stock number and the link options for a sender name.
 * SendAttempt records one AMQP metric per attempt, from its destructor, so the record is made
 * however the attempt ends. Recording wraps a completion callback around such an attempt, which
 * starts when Recording is called.
 */
#include "internal/shore/send.h"

#include <fmt/format.h>

#include <memory>

namespace plo::shore {

std::string GetCountersAddress(std::string_view rollingStockNumber) {
  return fmt::format("pubsub/kova/toshore/{}/plo/counters.v1", rollingStockNumber);
}

std::string GetEventsAddress(std::string_view rollingStockNumber) {
  return fmt::format("pubsub/kova/toshore/{}/plo/events.v1", rollingStockNumber);
}

std::string GetJRUAddress(std::string_view rollingStockNumber) {
  return fmt::format("pubsub/kova/toshore/{}/jru-data.v1", rollingStockNumber);
}

amqp::SenderOptions SenderOptionsFor(std::string_view senderName) {
  return amqp::SenderOptions{.Name = std::string(senderName),
                             .Durability = amqp::TerminusDurability::UnsettledState,
                             .TargetDurability = amqp::TerminusDurability::UnsettledState,
                             .TargetCapabilities = {}};
}

// succeeded_ is still false unless Succeeded() was called, so an attempt dropped without an
// outcome counts as sent_nok.
SendAttempt::~SendAttempt() {
  metrics_.RecordAMQPMetrics(metrics::Prefix::ToKOVA, address_, messageType_,
                             succeeded_ ? metrics::kSentOK : metrics::kSentNOK,
                             metrics::kDirectionTX, start_);
}

std::function<void(Error)> Recording(metrics::Metrics& metrics, std::string_view address,
                                     metrics::AMQPMessageType messageType,
                                     std::function<void(Error)> done) {
  // Held through a shared_ptr so the lambda stays copyable, as std::function requires; the
  // attempt's clock starts here, not when the send begins.
  return [attempt = std::make_shared<SendAttempt>(metrics, address, messageType),
          done = std::move(done)](Error err) mutable {
    if (!err) attempt->Succeeded();
    // Dropping the reference here runs the destructor's record before done, when this is the only
    // copy.
    attempt.reset();  // recorded before the caller hears of it
    done(std::move(err));
  };
}

}  // namespace plo::shore
