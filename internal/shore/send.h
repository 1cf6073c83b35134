// What every shore sender shares around the send itself: the shore addresses, the options of its
// sender link, and the one AMQP metric each send attempt records.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "lib/amqp/sender_options.h"
#include "lib/base/error.h"
#include "lib/metrics/metrics.h"

namespace plo::shore {

// "pubsub/kova/toshore/<rollingStockNumber>/plo/counters.v1".
std::string GetCountersAddress(std::string_view rollingStockNumber);
// "pubsub/kova/toshore/<rollingStockNumber>/plo/events.v1": events and open events.
std::string GetEventsAddress(std::string_view rollingStockNumber);
// "pubsub/kova/toshore/<rollingStockNumber>/jru-data.v1".
std::string GetJRUAddress(std::string_view rollingStockNumber);

// The options of a shore sender link: the sender name as link name, source and target terminus
// durability unsettled-state.
amqp::SenderOptions SenderOptionsFor(std::string_view senderName);

// One send attempt, from its construction (the start time) to its end, where it records
// RecordAMQPMetrics in metrics with prefix "ToKOVA", the address, the message type, kSentOK when
// Succeeded() was called and kSentNOK otherwise, and direction kDirectionTX. Exactly one record
// however the attempt ends.
class SendAttempt {
 public:
  SendAttempt(metrics::Metrics& metrics, std::string_view address,
              metrics::AMQPMessageType messageType)
      : metrics_(metrics), address_(address), messageType_(messageType) {}
  ~SendAttempt();
  SendAttempt(const SendAttempt&) = delete;
  SendAttempt& operator=(const SendAttempt&) = delete;

  void Succeeded() { succeeded_ = true; }

 private:
  metrics::Metrics& metrics_;
  const std::string_view address_;
  const metrics::AMQPMessageType messageType_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  bool succeeded_ = false;
};

// done, called once a send attempt that starts now (SendAttempt) has recorded the outcome done
// gets (a success when it is none).
std::function<void(Error)> Recording(metrics::Metrics& metrics, std::string_view address,
                                     metrics::AMQPMessageType messageType,
                                     std::function<void(Error)> done);

}  // namespace plo::shore
