#include "internal/shore/send.h"

#include <fmt/format.h>

namespace plo::shore {

namespace {
constexpr std::string_view kSentOK = "sent_ok";
constexpr std::string_view kSentNOK = "sent_nok";
constexpr std::string_view kDirectionTX = "tx";
}  // namespace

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

SendAttempt::~SendAttempt() {
  metrics::RecordAMQPMetrics(metrics::Prefix::ToKOVA, address_, messageType_,
                             succeeded_ ? kSentOK : kSentNOK, kDirectionTX, start_);
}

}  // namespace plo::shore
