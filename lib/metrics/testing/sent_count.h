// Test support: how many AMQP sends the metrics facade recorded, read back from the default
// Prometheus registry.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "lib/metrics/metrics.h"
#include "lib/metrics/prometheus/registry.h"

namespace plo::metrics::testing {

// The amqp_messages_total sample of the address, message type and outcome, or 0.
inline double SentCount(std::string_view address, std::string_view messageType,
                        std::string_view outcome) {
  const std::string text = prometheus::DefaultRegistry().Expose();
  const std::string prefix = fmt::format(
      "amqp_messages_total{{topic=\"{}\",message_type=\"{}\",result=\"{}\",direction=\"{}\"}} ",
      address, messageType, outcome, kDirectionTX);
  const size_t at = text.find(prefix);
  return at == std::string::npos ? 0 : std::stod(text.substr(at + prefix.size()));
}

}  // namespace plo::metrics::testing
