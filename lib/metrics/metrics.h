// The metrics facade: the one place through which the service records what it does (AMQP sends,
// the train mode, API requests). Each record goes to the back-ends switched on by configuration:
// Prometheus (served on /metrics) and chain monitoring (written to the Checkmk spool). The
// service has one, handed to every recording component. Until Configure succeeds every record
// does nothing. Records never fail and never wait for I/O.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/waitgroup.h"
#include "lib/chainmonitoring/prefix.h"
#include "lib/chainmonitoring/spooler.h"
#include "lib/httpserver/http.h"
#include "lib/metrics/config.h"
#include "lib/metrics/prometheus/metric.h"
#include "lib/metrics/prometheus/registry.h"

namespace plo::metrics {

using chainmonitoring::Prefix;

// The kind of AMQP message in metrics: "measurements", "configurations", "counters", "events",
// "jru", "openevents", "rollingstock_information".
using AMQPMessageType = std::string_view;

// The outcomes of an AMQP send in metrics, and the direction of the messages the service sends.
inline constexpr std::string_view kSentOK = "sent_ok";
inline constexpr std::string_view kSentNOK = "sent_nok";
inline constexpr std::string_view kDirectionTX = "tx";

// Request URL (as received) to endpoint name, or to request source.
using EndpointTable = std::map<std::string, std::string, std::less<>>;

// Records one answer that no handler made (see Metrics::RecordAnswers).
using AnswerRecorder =
    std::function<void(std::string_view method, std::string_view target, int status)>;

// How long after configuration the build_info series is set.
inline constexpr std::chrono::seconds kBuildInfoPeriod{60};

class Metrics {
 public:
  // registry receives the Prometheus families and spooler the chain-monitoring records (both
  // must outlive the facade); buildInfoPeriod is the wait of the build-information task.
  Metrics(prometheus::Registry& registry, chainmonitoring::Spooler& spooler,
          std::chrono::nanoseconds buildInfoPeriod = kBuildInfoPeriod);
  // Ends the build-information task (as cancellation would) and joins it.
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Once, before any recording thread starts. ctx and wg are the shared cancellation context and
  // completion counter; the build-information task watches ctx and counts itself in wg.
  Error Configure(const Context& ctx, WaitGroup& wg, const std::optional<Config>& config,
                  const std::optional<BuildInfoConfig>& buildInfo);

  // One AMQP message sent (label kSentOK) or not (kSentNOK); start is when its work began.
  void RecordAMQPMetrics(Prefix prefix, std::string_view address, AMQPMessageType messageType,
                         std::string_view label, std::string_view direction,
                         std::chrono::steady_clock::time_point start);
  // The value of one train mode: 1 for the current one, 0 for those reported before.
  void RecordTrainMode(std::string_view source, std::string_view mode, double value);
  // Times every request and records it under its endpoint name ("unknown" when the URL is not in
  // knownEndpoints), its method, its source (defaultSource when not in endpointSources) and the
  // status the handler set (200 when none; 500 when it throws, as the server then answers).
  httpserver::Middleware RecordStatsMiddleware(EndpointTable knownEndpoints,
                                               EndpointTable endpointSources,
                                               std::string defaultSource);
  // Records answers no handler made (the API server's own refusals, requests no route takes) as
  // the middleware records a request, with the status given and no time taken.
  AnswerRecorder RecordAnswers(EndpointTable knownEndpoints, std::string defaultSource);
  void RecordHttpMetrics(std::string_view path, std::string_view method, std::string_view source,
                         std::string_view statusCode,
                         std::chrono::steady_clock::time_point startTime);

  // Starts the /metrics endpoint on the configured port when Prometheus is enabled; returns its
  // stop operation (one that does nothing when no endpoint was started).
  std::function<void()> ServeMetrics(WaitGroup& wg);

 private:
  // The Prometheus back-end's families.
  struct PrometheusMetrics {
    bool enabled = false;
    int64_t port = 0;
    std::shared_ptr<prometheus::CounterVec> amqpMessageCount;
    std::shared_ptr<prometheus::HistogramVec> amqpMessageDuration;
    std::shared_ptr<prometheus::CounterVec> httpRequestCount;
    std::shared_ptr<prometheus::HistogramVec> httpRequestDuration;
    std::shared_ptr<prometheus::CounterVec> httpSendCount;
    std::shared_ptr<prometheus::HistogramVec> httpSendDuration;
    std::shared_ptr<prometheus::CounterVec> udpSendCount;
    std::shared_ptr<prometheus::CounterVec> udpReceiveCount;
    std::shared_ptr<prometheus::GaugeVec> trainMode;
    std::shared_ptr<prometheus::GaugeVec> buildInfo;  // only with enabled build information
  };

  Error RegisterFamilies(bool withBuildInfo);
  void StartBuildInfoTask(const Context& ctx, WaitGroup& wg);

  prometheus::Registry& registry_;
  chainmonitoring::Spooler& spooler_;
  const std::chrono::nanoseconds buildInfoPeriod_;
  // Written by Configure before it sets configured_ (release); read only after seeing it set.
  std::atomic<bool> configured_{false};
  Config config_;
  std::optional<BuildInfoConfig> buildInfo_;
  bool chainMonitoring_ = false;  // the chain-monitoring forwarder's `enabled`
  PrometheusMetrics prom_;
  std::function<void()> cancelBuildInfo_;  // ends the build-information task's context
  std::jthread buildInfoTask_;
};

// The name and version of the compiler that built the program, e.g. "gcc 12.2.0".
std::string_view ToolchainVersion();

}  // namespace plo::metrics
