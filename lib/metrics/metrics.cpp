/*
 * Turns AMQP, HTTP and train-mode events into chain-monitoring records and Prometheus series, as
 * configured. Configure must run first: it checks and copies the configuration, registers the
 * Prometheus families and starts the build-information task, and only then sets configured_,
 * before which every Record call and ServeMetrics do nothing. The HTTP middleware and the answer
 * recorder both end in RecordHttpMetrics, and ServeMetrics exposes the registry on its own port at
 * /metrics.
 */
#include "lib/metrics/metrics.h"

#include <fmt/format.h>

#include "lib/base/time.h"
#include "lib/httpserver/server.h"
#include "lib/logging/log.h"
#include "lib/metrics/prometheus/exposition.h"

namespace plo::metrics {

namespace {

using LabelNames = std::vector<std::string>;

// Label orders here fix the order of values in every WithLabelValues call: AMQP's topic, for
// instance, gets the address.
const LabelNames kAMQPLabels = {"topic", "message_type", "result", "direction"};
const LabelNames kHTTPLabels = {"path", "method", "request_source", "status"};
const LabelNames kHTTPSendLabels = {"path", "host", "method", "status"};
const LabelNames kUDPLabels = {"device", "address", "frame_name", "result"};
const LabelNames kTrainModeLabels = {"source", "trainmode"};
const LabelNames kBuildInfoLabels = {"application_name", "version", "compiler_version",
                                     "build_date", "start_time"};

constexpr std::string_view kBuildInfoHelp =
    "A metric with a constant '1' value labeled by application name, version, compiler version, "
    "build date and start time: the platform's standard build information.";

constexpr std::string_view kAMQPName = "AMQP";
constexpr std::string_view kTrainModePrefix = "trainmode_";
constexpr std::string_view kUnknownEndpoint = "unknown";
constexpr std::string_view kMetricsPath = "/metrics";
constexpr int kStatusNotFound = 404;
constexpr std::string_view kNotFoundBody = "404 page not found\n";

// Seconds as a double on the steady clock; 1500 ms gives 1.5.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The view returned points into the table, so it is valid only while the table lives.
std::string_view Lookup(const EndpointTable& table, std::string_view key,
                        std::string_view fallback) {
  auto it = table.find(key);
  return it == table.end() ? fallback : std::string_view(it->second);
}

}  // namespace

// Literals joined by the preprocessor, so the view refers to static text.
std::string_view ToolchainVersion() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "unknown";
#endif
}

Metrics::Metrics(prometheus::Registry& registry, chainmonitoring::Spooler& spooler,
                 std::chrono::nanoseconds buildInfoPeriod)
    : registry_(registry), spooler_(spooler), buildInfoPeriod_(buildInfoPeriod) {}

Metrics::~Metrics() {
  // Cancelling first wakes a waiting build-information task, so the jthread member, joined when
  // destroyed after this body, does not wait out the period.
  if (cancelBuildInfo_) cancelBuildInfo_();
}

Error Metrics::Configure(const Context& ctx, WaitGroup& wg, const std::optional<Config>& config,
                         const std::optional<BuildInfoConfig>& buildInfo) {
  // Checks in this order; a Prometheus section present but not enabled counts as disabled, so with
  // ChainMonitoring false it fails as no metrics types enabled.
  if (!config) return Error::New("config cannot be nil");
  const bool promEnabled = config->Prometheus && config->Prometheus->Enabled;
  if (!config->ChainMonitoring && !promEnabled) return Error::New("no metrics types enabled");
  if (promEnabled && config->Prometheus->Port == 0) {
    return Error::New("port cannot be zero when prometheus is enabled");
  }
  config_ = *config;
  buildInfo_ = buildInfo;
  chainMonitoring_ = config->ChainMonitoring;
  // prom_ starts from defaults, so without a Prometheus section enabled stays false and no family
  // is made.
  prom_ = PrometheusMetrics{};
  if (config->Prometheus) {
    prom_.enabled = config->Prometheus->Enabled;
    prom_.port = config->Prometheus->Port;
  }
  if (prom_.enabled) {
    const bool withBuildInfo = buildInfo && buildInfo->Enabled;
    if (Error err = RegisterFamilies(withBuildInfo)) return err;
    if (withBuildInfo) StartBuildInfoTask(ctx, wg);
  }
  // Set with release after every field is written, so the acquire loads in the Record methods see
  // them complete; a failed Configure returns before this line.
  configured_.store(true, std::memory_order_release);
  return {};
}

Error Metrics::RegisterFamilies(bool withBuildInfo) {
  using prometheus::CounterVec;
  using prometheus::GaugeVec;
  using prometheus::HistogramVec;
  prom_.amqpMessageCount = std::make_shared<CounterVec>(
      "amqp_messages_total", "The total number of AMQP messages.", kAMQPLabels);
  prom_.amqpMessageDuration = std::make_shared<HistogramVec>(
      "amqp_duration_time_seconds", "Duration of AMQP message processing and sending.",
      kAMQPLabels);
  prom_.httpRequestCount = std::make_shared<CounterVec>(
      "http_requests_total", "The total number of HTTP requests.", kHTTPLabels);
  prom_.httpRequestDuration = std::make_shared<HistogramVec>(
      "http_response_time_seconds", "Duration of HTTP requests.", kHTTPLabels);
  prom_.httpSendCount = std::make_shared<CounterVec>(
      "http_send_count", "The total number of HTTP request sends.", kHTTPSendLabels);
  prom_.httpSendDuration = std::make_shared<HistogramVec>(
      "http_send_time_seconds", "Duration of HTTP request sends.", kHTTPSendLabels);
  prom_.udpSendCount = std::make_shared<CounterVec>(
      "udp_send_count", "The total number of udp frames sent from a specific source.", kUDPLabels);
  prom_.udpReceiveCount = std::make_shared<CounterVec>(
      "udp_receive_count", "The total number of udp frames received from a specific source.",
      kUDPLabels);
  prom_.trainMode =
      std::make_shared<GaugeVec>("trainmode", "Operational mode of the train.", kTrainModeLabels);
  // log_write_failures_total holds no value of its own: it reads log::FailedWrites through its
  // callback.
  std::vector<std::shared_ptr<prometheus::Collector>> families = {
      prom_.amqpMessageCount,
      prom_.amqpMessageDuration,
      prom_.httpRequestCount,
      prom_.httpRequestDuration,
      prom_.httpSendCount,
      prom_.httpSendDuration,
      prom_.udpSendCount,
      prom_.udpReceiveCount,
      prom_.trainMode,
      std::make_shared<prometheus::CounterFunc>(
          "log_write_failures_total", "Log lines that could not be written to the log file.",
          [] { return static_cast<double>(log::FailedWrites()); })};
  if (withBuildInfo) {
    prom_.buildInfo =
        std::make_shared<GaugeVec>("build_info", std::string(kBuildInfoHelp), kBuildInfoLabels);
    families.push_back(prom_.buildInfo);
  }
  std::vector<Error> errors;
  // Every family is offered to the registry even when an earlier one fails, and all errors come
  // back joined.
  for (auto& family : families) errors.push_back(registry_.Register(std::move(family)));
  return Error::Join(std::move(errors));
}

void Metrics::StartBuildInfoTask(const Context& ctx, WaitGroup& wg) {
  // The task runs in a child context that the destructor cancels; wg counts it until it ends.
  auto [taskCtx, cancel] = Context::WithCancel(ctx);
  cancelBuildInfo_ = cancel;
  wg.Add(1);
  buildInfoTask_ = std::jthread([this, taskCtx = taskCtx, &wg] {
    // The gauge is set to 1 only when WaitFor returns false; wg.Done runs on both paths, so a
    // waiter on wg is released either way.
    if (!taskCtx.WaitFor(buildInfoPeriod_)) {
      const BuildInfoConfig& b = *buildInfo_;
      const std::string startTime = FormatLocalTime(b.StartTime);
      if (auto* g = prom_.buildInfo->WithLabelValues(
              {b.AppName, b.Version, ToolchainVersion(), b.BuildDate, startTime})) {
        g->Set(1);
      }
    }
    wg.Done();
  });
}

void Metrics::RecordAMQPMetrics(Prefix prefix, std::string_view address,
                                AMQPMessageType messageType, std::string_view label,
                                std::string_view direction,
                                std::chrono::steady_clock::time_point start) {
  if (!configured_.load(std::memory_order_acquire)) return;
  if (chainMonitoring_) {
    // The rate is named by the prefix with AMQP, and its key is the message type and label joined
    // by an underscore.
    if (auto rate = spooler_.Rate(chainmonitoring::GetName(prefix, kAMQPName),
                                  fmt::format("{}_{}", messageType, label))) {
      rate->Increment();
    }
  }
  if (prom_.enabled) {
    // Same values, in kAMQPLabels order, for the counter and the histogram.
    const std::initializer_list<std::string_view> labels = {address, messageType, label, direction};
    if (auto* c = prom_.amqpMessageCount->WithLabelValues(labels)) c->Inc();
    if (auto* h = prom_.amqpMessageDuration->WithLabelValues(labels)) {
      h->Observe(SecondsSince(start));
    }
  }
}

void Metrics::RecordTrainMode(std::string_view source, std::string_view mode, double value) {
  if (!configured_.load(std::memory_order_acquire)) return;
  if (chainMonitoring_) {
    // The gauge key is trainmode_ followed by the mode, e.g. trainmode_shunting, under the
    // source's name.
    if (auto gauge = spooler_.Gauge(chainmonitoring::GetName(Prefix::FromRS, source),
                                    fmt::format("{}{}", kTrainModePrefix, mode))) {
      gauge->SetValue(value);
    }
  }
  if (prom_.enabled) {
    if (auto* g = prom_.trainMode->WithLabelValues({source, mode})) g->Set(value);
  }
}

void Metrics::RecordHttpMetrics(std::string_view path, std::string_view method,
                                std::string_view source, std::string_view statusCode,
                                std::chrono::steady_clock::time_point startTime) {
  if (!configured_.load(std::memory_order_acquire)) return;
  // An empty path skips chain monitoring only; Prometheus still records it. The rate key joins
  // path, method and status, e.g. /status_GET_200.
  if (chainMonitoring_ && !path.empty()) {
    if (auto rate = spooler_.Rate(chainmonitoring::GetName(Prefix::FromRS, source),
                                  fmt::format("{}_{}_{}", path, method, statusCode))) {
      rate->Increment();
    }
  }
  if (prom_.enabled) {
    const std::initializer_list<std::string_view> labels = {path, method, source, statusCode};
    if (auto* c = prom_.httpRequestCount->WithLabelValues(labels)) c->Inc();
    if (auto* h = prom_.httpRequestDuration->WithLabelValues(labels)) {
      h->Observe(SecondsSince(startTime));
    }
  }
}

// Recorded as the answer is sent: when the handler returns, when its deferred answer is finished,
// or as the 500 of a handler that threw.
httpserver::Middleware Metrics::RecordStatsMiddleware(EndpointTable knownEndpoints,
                                                      EndpointTable endpointSources,
                                                      std::string defaultSource) {
  struct Tables {
    EndpointTable knownEndpoints;
    EndpointTable endpointSources;
    std::string defaultSource;
  };
  // Shared by every handler the middleware wraps, which may outlive the middleware itself.
  auto tables = std::make_shared<const Tables>(
      Tables{std::move(knownEndpoints), std::move(endpointSources), std::move(defaultSource)});
  return [this, tables](httpserver::Handler next) {
    return httpserver::Handler([this, tables, next = std::move(next)](
                                   httpserver::Request& r, httpserver::ResponseWriter& w) {
      // Targets not in the table share the label unknown, and targets without a source get the
      // default.
      const std::string_view path = Lookup(tables->knownEndpoints, r.Target, kUnknownEndpoint);
      const std::string_view source =
          Lookup(tables->endpointSources, r.Target, tables->defaultSource);
      // The callback holds the tables' shared pointer, keeping path and source, which point into
      // them, valid; start is taken before next runs, so the duration covers the handler.
      w.OnFinish([this, tables, path, source, method = r.Method,
                  start = std::chrono::steady_clock::now()](const httpserver::ResponseWriter& a) {
        RecordHttpMetrics(path, method, source, fmt::format("{}", a.Status()), start);
      });
      next(r, w);
    });
  };
}

// For answers given outside the middleware: the start time is taken at the call, so the duration
// recorded is about zero, and the source is always the default.
AnswerRecorder Metrics::RecordAnswers(EndpointTable knownEndpoints, std::string defaultSource) {
  return
      [this, knownEndpoints = std::move(knownEndpoints), defaultSource = std::move(defaultSource)](
          std::string_view method, std::string_view target, int status) {
        RecordHttpMetrics(Lookup(knownEndpoints, target, kUnknownEndpoint), method, defaultSource,
                          fmt::format("{}", status), std::chrono::steady_clock::now());
      };
}

std::function<void()> Metrics::ServeMetrics(WaitGroup& wg) {
  // Returns a do-nothing function unless Configure succeeded with Prometheus enabled on a non-zero
  // port.
  if (!configured_.load(std::memory_order_acquire) || !prom_.enabled || prom_.port == 0) {
    return [] {};
  }
  // Only the registry reference goes into the handler, not this.
  prometheus::Registry& registry = registry_;
  return httpserver::StartServer(
      wg, "", prom_.port, [&registry](httpserver::Request& r, httpserver::ResponseWriter& w) {
        // Only the exact path /metrics is served; any other answers 404 with a short body.
        if (r.Path != kMetricsPath) {
          w.WriteHeader(kStatusNotFound);
          w.Write(kNotFoundBody);
          return;
        }
        w.Header().Set("Content-Type", std::string(prometheus::kContentType));
        w.Write(registry.Expose());
      });
}

}  // namespace plo::metrics
