// Test support for the API: every service the handler hands data to, built over one connection
// (usually a fake one), and the Services the handler takes.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/handler.h"
#include "internal/jru/service.h"

namespace plo::api::testing {

struct AllServices {
  // The measurement service maps "SPEED" to the channel "Speed"; the counters, configurations
  // and JRU services get the files and ranges given.
  AllServices(amqp::Connection& connection, measurements::Store& store,
              std::vector<enumeration::EnumerationV1> counterFiles = {},
              std::vector<enumeration::EnumerationV1> configurationFiles = {},
              const config::JRUConfig& jruConfig = {}, std::string rollingStockNumber = "2417")
      : measurements(measurements::NewService(connection, {}, {{"SPEED", "Speed"}}, store,
                                              rollingStockNumber, std::chrono::seconds(30))),
        events(events::NewService(connection, rollingStockNumber)),
        counters(counters::NewService(connection, counterFiles, rollingStockNumber)),
        openEvents(openevents::NewService(connection, rollingStockNumber)),
        configurations(
            configurations::NewService(connection, configurationFiles, rollingStockNumber)),
        wiper(jru::buildDataWiper(jruConfig)),
        jru(jru::NewService(connection, wiper, rollingStockNumber)) {}

  Services Get() const {
    return Services{.Measurements = *measurements,
                    .Events = *events,
                    .Counters = *counters,
                    .OpenEvents = *openEvents,
                    .Configurations = *configurations,
                    .Jru = *jru};
  }

  std::unique_ptr<measurements::Service> measurements;
  std::unique_ptr<events::Service> events;
  std::unique_ptr<counters::Service> counters;
  std::unique_ptr<openevents::Service> openEvents;
  std::unique_ptr<configurations::Service> configurations;
  bitwipe::JRUConcatenatedDataWiper wiper;
  std::unique_ptr<jru::Service> jru;
};

}  // namespace plo::api::testing
