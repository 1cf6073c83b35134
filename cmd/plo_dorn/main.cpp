// The entry of plo_dorn: establishes which train this is, decides whether the service runs on it,
// loads the configuration, builds every component in a fixed order, starts them, reports ready,
// and on SIGINT or SIGTERM takes everything down in a fixed order.
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/plo_dorn/build_info.h"
#include "cmd/plo_dorn/env.h"
#include "internal/api/handler.h"
#include "internal/config.h"
#include "internal/measurements/sending.h"
#include "internal/measurements/service.h"
#include "internal/measurements/store.h"
#include "lib/amqp/amqp_connection.h"
#include "lib/base/context.h"
#include "lib/base/waitgroup.h"
#include "lib/chainmonitoring/spooler.h"
#include "lib/enumeration/loader.h"
#include "lib/httpserver/server.h"
#include "lib/logging/init.h"
#include "lib/logging/log.h"
#include "lib/metrics/metrics.h"
#include "lib/runner/runner.h"

namespace plo::entry {
namespace {

constexpr std::string_view kServiceName = "plo_dorn";
constexpr std::array<std::string_view, 4> supportedTrainTypes{"DORN", "DORNX1", "DORNX2", "DORNX3"};
constexpr const char* kServiceCondition = "service";
constexpr const char* kVQCondition = "vq";
constexpr std::string_view kConfigurationsMarker = "configurations";

// Blocks SIGINT and SIGTERM in this thread and in every thread started after it, so that only
// WaitForSignal receives them.
sigset_t BlockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

void WaitForSignal(const sigset_t& set) {
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
}

Result<std::shared_ptr<amqp::AMQPConnection>> setupAMQPClient(const Context& ctx, WaitGroup& wg,
                                                              const amqp::Config& config) {
  return amqp::NewAMQPConnection(ctx, wg, config);
}

// The loaded enumeration files by the service that sends them.
struct EnumerationFiles {
  std::vector<enumeration::EnumerationV1> measurements;
  std::vector<enumeration::EnumerationV1> configurations;
  std::vector<enumeration::EnumerationV1> counters;
};

// Measurement-type files whose identifier contains "configurations" belong to the
// configurations service, the others (in loaded order) to the measurement service.
EnumerationFiles splitEnumerationFiles(enumeration::LoadedEnumerations loaded) {
  EnumerationFiles files{
      .measurements = {}, .configurations = {}, .counters = std::move(loaded.counters)};
  for (enumeration::EnumerationV1& file : loaded.measurements) {
    auto& to = file.header.identifier.find(kConfigurationsMarker) != std::string::npos
                   ? files.configurations
                   : files.measurements;
    to.push_back(std::move(file));
  }
  return files;
}

// The frequency of the first configured file named like the identifier.
Result<std::chrono::nanoseconds> findEnumerationFileFrequency(
    const enumeration::Enumerations& enumerations, std::string_view identifier) {
  for (const enumeration::File& file : enumerations.files) {
    if (file.name == identifier) return file.frequency;
  }
  return Fail(
      Error::New(fmt::format("no enumeration file with identifier '{}' found", identifier)));
}

// The measurement service and one sending task per measurement file, named
// "measurements_<identifier>", at the file's configured frequency.
Error setUpMeasurements(const config::Config& cfg, amqp::Connection& amqpConn,
                        std::vector<enumeration::EnumerationV1> files,
                        const config::MorakToChannelNameMap& morakToChannelNameMap,
                        measurements::Store& store, const std::string& rollingStockNumber,
                        std::unique_ptr<measurements::Service>& service,
                        std::vector<std::unique_ptr<runner::PeriodicTask>>& tasks) {
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> schedule;
  for (const enumeration::EnumerationV1& file : files) {
    auto frequency = findEnumerationFileFrequency(cfg.Enumerations, file.header.identifier);
    if (!frequency) return frequency.error();
    schedule.emplace_back(file.header.identifier, *frequency);
  }
  service = measurements::NewService(amqpConn, std::move(files), morakToChannelNameMap, store,
                                     rollingStockNumber, cfg.MeasurementsExpiryDuration);
  for (const auto& [identifier, frequency] : schedule) {
    tasks.push_back(runner::NewPeriodicTask(
        fmt::format("measurements_{}", identifier),
        measurements::NewSendMeasurementsTask(*service, identifier), frequency));
  }
  return {};
}

int Run() {
  const sigset_t signals = BlockTerminationSignals();

  // Identifying.
  auto trainType = GetRollingStockRSUType();
  if (!trainType) log::WithError(trainType.error()).Fatal("rsu type fetch error");
  auto rollingStockNumber = GetRollingStockNumber();
  if (!rollingStockNumber) {
    log::WithError(rollingStockNumber.error()).Fatal("rollingstock number fetch error");
  }
  if (std::find(supportedTrainTypes.begin(), supportedTrainTypes.end(), *trainType) ==
      supportedTrainTypes.end()) {
    log::Info("This service is not available for traintype {}", *trainType);
    return 0;
  }

  // Configuring.
  const auto startTime = std::chrono::system_clock::now();
  const metrics::BuildInfoConfig buildInfo =
      metrics::NewBuildInfoConfig(std::string(kServiceName), Version, BuildDate, startTime);
  log::SetReportCaller(true);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  WaitGroup wg;
  config::Config cfg = config::NewConfig();
  if (Error err =
          config::LoadIntoForService(cfg, kServiceName, config::NewCustomEnvToConfigMapping())) {
    log::WithError(err).Fatal("Cannot load configuration");
  }
  log::InitLogger(cfg.Logging);
  if (!cfg.Features.CCEthernet.IsTrue()) {
    log::Info("ccethernet value not true - disabling dorn tcms service");
    return 0;
  }

  // Building.
  if (Error err = metrics::Configure(ctx, wg, cfg.Metrics, buildInfo)) {
    log::WithError(err).Error("metrics config invalid");
  }
  if (Error err = chainmonitoring::Configure(cfg.ChainMonitoring)) {
    log::WithError(err).Fatal("cannot configure chain monitoring");
  }
  if (Error err = chainmonitoring::Start(ctx, &wg)) {
    log::WithError(err).Warn("failed to start chainmonitoring");
  }

  auto amqpConn = setupAMQPClient(ctx, wg, cfg.AMQP);
  if (!amqpConn) log::WithError(amqpConn.error()).Fatal("Failed to setup AMQP connection");

  enumeration::LoadedEnumerations loaded = enumeration::LoadEnumerationFiles(cfg.Enumerations);
  if (loaded.error) log::WithError(loaded.error).Fatal("failed to load enumeration files");
  EnumerationFiles files = splitEnumerationFiles(std::move(loaded));

  const config::MorakToChannelNameMap morakToChannelNameMap = cfg.MapChannelName();

  // Declared before the tasks that refer to them, so they outlive the tasks.
  measurements::Store store;
  std::unique_ptr<measurements::Service> measurementService;
  std::vector<std::unique_ptr<runner::PeriodicTask>> tasks;
  if (Error err =
          setUpMeasurements(cfg, **amqpConn, std::move(files.measurements), morakToChannelNameMap,
                            store, *rollingStockNumber, measurementService, tasks)) {
    log::WithError(err).Fatal("Failed to retrieve measurement frequency");
  }

  // Start returns once the task's loop runs and is counted in wg, so a signal that arrives
  // right after start-up finds every task counted.
  for (const auto& task : tasks) task->Start(ctx, wg);

  auto handler = api::New(kServiceName, api::Services{.Measurements = *measurementService});
  if (!handler) log::WithError(handler.error()).Fatal("Cannot initialize health http router");
  const api::Handler& apiHandler = **handler;
  auto serviceReady = (*handler)->NewReadinessCondition(kServiceCondition);
  auto vqReady = (*handler)->NewReadinessCondition(kVQCondition);

  std::function<void()> stopMetrics = metrics::ServeMetrics(wg);
  std::function<void()> stopServer = httpserver::StartServer(
      wg, "", static_cast<int>(cfg.Server.Port),
      [&apiHandler](httpserver::Request& req, httpserver::ResponseWriter& w) {
        apiHandler.ServeHTTP(req, w);
      });

  log::Info("Started {}({}) on RSU {} {} - built on {}", kServiceName, Version, *trainType,
            *rollingStockNumber, BuildDate);
  serviceReady->SetConditionState(true);
  vqReady->SetConditionState(true);

  WaitForSignal(signals);

  // Stopping.
  serviceReady->SetConditionState(false);
  vqReady->SetConditionState(false);
  cancel();
  stopServer();
  stopMetrics();
  wg.Wait();
  if (Error err = (*amqpConn)->Close()) log::WithError(err).Warn("failed to close AMQP connection");
  chainmonitoring::Stop();
  return 0;
}

}  // namespace
}  // namespace plo::entry

int main() { return plo::entry::Run(); }
