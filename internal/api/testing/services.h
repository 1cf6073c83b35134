// Test support for the API: the forwarding services the handler hands data to besides the
// measurement service, built over one connection (usually a fake one) and one metrics facade,
// and the Services the handler takes. Also used by the benchmarks of the API.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/handler.h"
#include "internal/jru/service.h"
#include "lib/logging/testing/capture.h"

namespace plo::api::testing {

struct ForwardingServices {
  // The counters, configurations and JRU services get the files and ranges given.
  ForwardingServices(amqp::Connection& connection, metrics::Metrics& metrics,
                     const std::vector<enumeration::EnumerationV1>& counterFiles = {},
                     const std::vector<enumeration::EnumerationV1>& configurationFiles = {},
                     const config::JRUConfig& jruConfig = {},
                     const std::string& rollingStockNumber = "2417")
      : Events(events::NewService(connection, metrics, rollingStockNumber)),
        Counters(counters::NewService(connection, metrics, counterFiles, rollingStockNumber)),
        OpenEvents(openevents::NewService(connection, metrics, rollingStockNumber)),
        Configurations(configurations::NewService(connection, metrics, configurationFiles,
                                                  rollingStockNumber)),
        Wiper(jru::BuildDataWiper(jruConfig)),
        Jru(jru::NewService(connection, metrics, Wiper, rollingStockNumber)) {}

  // These services beside the measurement service.
  Services For(measurements::Service& measurements) const {
    return Services{.Measurements = measurements,
                    .Events = *Events,
                    .Counters = *Counters,
                    .OpenEvents = *OpenEvents,
                    .Configurations = *Configurations,
                    .Jru = *Jru};
  }

  std::unique_ptr<events::Service> Events;
  std::unique_ptr<counters::Service> Counters;
  std::unique_ptr<openevents::Service> OpenEvents;
  std::unique_ptr<configurations::Service> Configurations;
  bitwipe::JRUConcatenatedDataWiper Wiper;
  std::unique_ptr<jru::Service> Jru;
};

// The warnings captured so far, each with its "error" field.
inline std::vector<std::pair<std::string, std::string>> Warnings(const log::Capture& capture) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : capture.Entries()) {
    if (e.Level == log::Level::Warning) out.emplace_back(e.Message, e.FieldText("error"));
  }
  return out;
}

}  // namespace plo::api::testing
