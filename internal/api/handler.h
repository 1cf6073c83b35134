// The TCMS API: the router of the API port with the health routes and one route group of TCMS
// endpoints, each timed and counted by the statistics middleware. An endpoint decodes the
// body, validates it, reports its sequence number to the receiving service, converts it and
// hands it over; the status tells TCMS whether the data was taken (200), was bad (400), could
// not be stored (422) or could not be forwarded to shore (500).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/configurations/service.h"
#include "internal/counters/service.h"
#include "internal/events/service.h"
#include "internal/jru/service.h"
#include "internal/measurements/service.h"
#include "internal/openevents/service.h"
#include "lib/base/error.h"
#include "lib/health/router.h"
#include "lib/httpserver/http.h"
#include "lib/logging/log.h"
#include "lib/metrics/metrics.h"

namespace plo::api {

using httpserver::Request;
using httpserver::ResponseWriter;

// The success body.
inline constexpr std::string_view kSuccessBody = "{\"message\":\"success\"}\n";

// The services the endpoints hand their data to. The entry owns them; they outlive the handler.
struct Services {
  measurements::Service& Measurements;
  events::Service& Events;
  counters::Service& Counters;
  openevents::Service& OpenEvents;
  configurations::Service& Configurations;
  jru::Service& Jru;
};

// Built once by the entry; afterwards only read, so ServeHTTP is safe for concurrent requests.
// Not copyable or movable: the routes refer to it.
class Handler {
 public:
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // A not-ready readiness condition of the router, answered by "/readyz".
  std::shared_ptr<health::ReadinessCondition> NewReadinessCondition(std::string name);
  // An info section of the router, shown by "/infoz" (see health::Router::AddInfoSection).
  void AddInfoSection(std::string key, std::function<std::string()> section);

  // Every request of the API port, health routes included: logs it at debug level and routes it.
  void ServeHTTP(Request& request, ResponseWriter& writer) const;

  // Counts the answers the API server makes itself (its limits, its refusals at shutdown) in
  // the HTTP metrics; for httpserver::ServerOptions::OnOwnAnswer.
  const metrics::AnswerRecorder& ServerAnswers() const { return recordAnswer_; }

  // The paths whose handlers never block: they decode the push, hand its message to its stream
  // and defer the answer until the outcome is in (httpserver::ServerOptions::InlinePaths).
  static std::vector<std::string> DeferringPaths();

 private:
  friend Result<std::unique_ptr<Handler>> New(std::string_view serviceName, Services services,
                                              metrics::Metrics& metrics);

  using EndpointMethod = void (Handler::*)(Request&, ResponseWriter&) const;
  struct Route {
    std::string_view Path;
    std::span<const std::string_view> Methods;
    std::string_view Name;      // the route's name
    std::string_view Endpoint;  // the endpoint's name in metrics
    EndpointMethod Handle;
    bool Defers = false;  // the forwarding endpoints
  };
  // In the order of registration.
  static std::span<const Route> Routes();

  Handler(std::unique_ptr<health::Router> router, Services services);

  void HandleMeasurementsV1(Request& request, ResponseWriter& writer) const;
  void HandleMeasurementsV2(Request& request, ResponseWriter& writer) const;
  // The forwarding endpoints (forwarding.cpp).
  void HandleCounters(Request& request, ResponseWriter& writer) const;
  void HandleOpenEvents(Request& request, ResponseWriter& writer) const;
  void HandleEvent(Request& request, ResponseWriter& writer) const;
  void HandleConfiguration(Request& request, ResponseWriter& writer) const;
  void HandleJru(Request& request, ResponseWriter& writer) const;
  void HandleBalise(Request& request, ResponseWriter& writer) const;
  void HandleWakeup(Request& request, ResponseWriter& writer) const;
  // The steps of a snapshot version are SnapshotSteps<Message> (handler.cpp).
  template <typename Message>
  void HandleMeasurements(Request& request, ResponseWriter& writer,
                          log::FormatAt<> validationWarning) const;

  const std::unique_ptr<health::Router> router_;
  const Services services_;
  metrics::AnswerRecorder recordAnswer_;  // set by New
};

// The handler with its router for serviceName and the TCMS route group registered, recording
// every request in metrics (which must outlive it). Fails when the router cannot be made or the
// group cannot be registered (logged at error level).
Result<std::unique_ptr<Handler>> New(std::string_view serviceName, Services services,
                                     metrics::Metrics& metrics);

}  // namespace plo::api
