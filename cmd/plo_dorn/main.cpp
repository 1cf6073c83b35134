// The entry of plo_dorn: establishes which train this is, decides whether the service runs on it,
// loads the configuration, builds every component in a fixed order, starts them, reports ready,
// and on SIGINT or SIGTERM takes everything down in a fixed order.

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/plo_dorn/build_info.h"
#include "cmd/plo_dorn/durations.h"
#include "cmd/plo_dorn/enumeration_files.h"
#include "cmd/plo_dorn/env.h"
#include "internal/api/handler.h"
#include "internal/config.h"
#include "internal/configurations/service.h"
#include "internal/counters/service.h"
#include "internal/events/service.h"
#include "internal/jru/service.h"
#include "internal/measurements/sending.h"
#include "internal/measurements/service.h"
#include "internal/measurements/store.h"
#include "internal/openevents/service.h"
#include "internal/rollingstock_information/task.h"
#include "internal/vq/calculators.h"
#include "internal/vq/task.h"
#include "lib/amqp/amqp_connection.h"
#include "lib/base/allocator.h"
#include "lib/base/context.h"
#include "lib/base/waitgroup.h"
#include "lib/chainmonitoring/spooler.h"
#include "lib/enumeration/loader.h"
#include "lib/health/router.h"
#include "lib/httpserver/server.h"
#include "lib/logging/init.h"
#include "lib/logging/log.h"
#include "lib/metrics/metrics.h"
#include "lib/outbox/metrics.h"
#include "lib/outbox/outbox_connection.h"
#include "lib/runner/runner.h"
#include "lib/vqclient/client.h"

namespace plo::entry {
namespace {

constexpr const char* kServiceCondition = "service";
constexpr const char* kVQCondition = "vq";

// Blocks SIGINT, SIGTERM and SIGHUP in this thread and in every thread started after it, so that
// only WaitForSignal receives them. SIGHUP stops the service like SIGTERM: the configuration is
// never reloaded, and a hang-up must not end the process without its orderly stop.
sigset_t BlockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

void WaitForSignal(const sigset_t& set) {
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
}

// What the entry found out about the train before building anything.
struct Train {
  std::string type;
  std::string rollingStockNumber;
};

// Ends the start when the configuration gives durations the service refuses, naming each.
void RefuseDurations(std::vector<RefusedDuration> refused) {
  if (refused.empty()) return;
  std::vector<Error> errors;
  for (RefusedDuration& duration : refused) errors.push_back(std::move(duration.Error));
  log::WithError(Error::Join(std::move(errors))).Fatal(kDurationOutOfRange);
}

// One step of the stop order: runs its function when destroyed. Declared among the components
// where that step belongs.
class StopStep {
 public:
  explicit StopStep(std::function<void()> step) : step_(std::move(step)) {}
  ~StopStep() { step_(); }
  StopStep(const StopStep&) = delete;
  StopStep& operator=(const StopStep&) = delete;

 private:
  std::function<void()> step_;
};

// The service on this train: its members are the components in start order, each built (and
// started) by its initializer. Members are destroyed in the reverse of their declaration, which
// is the stop order; the stop steps that are not a component's own destruction are StopStep
// members in their place. Adding a service is one member in the right place. A component that
// cannot be built ends the process (log::Fatal).
class Service {
 public:
  Service(const config::Config& cfg, const Train& train, const metrics::BuildInfoConfig& buildInfo)
      : cfg_(cfg), train_(train), buildInfo_(buildInfo) {
    log::Info("Started {}({}) on RSU {} {} - built on {}", kServiceName, kVersion, train_.type,
              train_.rollingStockNumber, kBuildDate);
    serviceReady_->SetConditionState(true);
    vqReady_->SetConditionState(true);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

 private:
  // Metrics have nothing to stop but their server (metricsServer_ below).
  bool ConfigureMetrics() {
    if (Error err = metrics_.Configure(ctx_, wg_, cfg_.Metrics, buildInfo_)) {
      log::WithError(err).Error("metrics config invalid");
    }
    return true;
  }

  StopStep StartChainMonitoring() {
    if (Error err = spooler_.Configure(cfg_.ChainMonitoring)) {
      log::WithError(err).Fatal("cannot configure chain monitoring");
    }
    RefuseDurations(RefusedChainMonitoringDurations(cfg_));
    if (Error err = spooler_.Start(ctx_, &wg_)) {
      log::WithError(err).Warn("failed to start chainmonitoring");
    }
    return StopStep([this] { spooler_.Stop(); });
  }

  std::shared_ptr<amqp::AMQPConnection> ConnectAmqp() {
    auto conn = amqp::NewAMQPConnection(ctx_, wg_, cfg_.AMQP);
    if (!conn) log::WithError(conn.error()).Fatal("Failed to setup AMQP connection");
    return std::move(*conn);
  }

  // With the outbox on, every send is stored durably first and drained to amqpConn_.
  std::unique_ptr<outbox::OutboxConnection> OpenOutbox() {
    if (!cfg_.Outbox.Enabled) return nullptr;
    const auto fail = [this](const Error& err) {
      log::WithError(err).With("directory", cfg_.Outbox.Directory).Fatal(outbox::kCannotOpen);
    };
    if (Error err = outbox::Validate(cfg_.Outbox)) fail(err);
    auto policy = outbox::ParseWhenFull(cfg_.Outbox.WhenFull);
    if (!policy) fail(policy.error());
    auto store = outbox::Store::Open(outbox::Options{.Directory = cfg_.Outbox.Directory,
                                                     .MaxBytes = cfg_.Outbox.MaxSizeInMB << 20,
                                                     .WhenFull = *policy});
    if (!store) fail(store.error());
    log::With("directory", cfg_.Outbox.Directory)
        .With("queued_bytes", (*store)->QueuedBytes())
        .Info("outbox enabled");
    auto conn = std::make_unique<outbox::OutboxConnection>(std::move(*store), *amqpConn_, spooler_);
    // The metrics server stops before the outbox goes: no scrape reads it after.
    if (Error err = outbox::RegisterMetrics(registry_, *conn)) {
      log::WithError(err).Error("outbox metrics not registered");
    }
    return conn;
  }

  EnumerationFiles LoadEnumerationFiles() const {
    enumeration::LoadedEnumerations loaded = enumeration::LoadEnumerationFiles(cfg_.Enumerations);
    if (loaded.Error) log::WithError(loaded.Error).Fatal("failed to load enumeration files");
    return SplitEnumerationFiles(std::move(loaded));
  }

  // The identifier and configured frequency of every measurement file, looked up before the
  // measurement service takes the files.
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> MeasurementSchedule() const {
    std::vector<std::pair<std::string, std::chrono::nanoseconds>> schedule;
    for (const enumeration::EnumerationV1& file : files_.Measurements) {
      auto frequency = FindEnumerationFileFrequency(cfg_.Enumerations, file.Header.Identifier);
      if (!frequency) {
        log::WithError(frequency.error()).Fatal("Failed to retrieve measurement frequency");
      }
      if (Error err = CheckInterval(*frequency)) log::WithError(err).Fatal(kDurationOutOfRange);
      schedule.emplace_back(file.Header.Identifier, frequency->Value);
    }
    return schedule;
  }

  // One sending task per measurement file, named "measurements_<identifier>", at the file's
  // frequency. Start returns once the task's loop runs and is counted in wg_, so a signal that
  // arrives right after start-up finds every task counted.
  std::vector<std::unique_ptr<runner::PeriodicTask>> StartMeasurementTasks() {
    std::vector<std::unique_ptr<runner::PeriodicTask>> tasks;
    for (const auto& [identifier, frequency] : measurementSchedule_) {
      tasks.push_back(runner::NewPeriodicTask(
          fmt::format("measurements_{}", identifier),
          measurements::NewSendMeasurementsTask(*measurements_, identifier), frequency));
      tasks.back()->Start(ctx_, wg_);
    }
    return tasks;
  }

  // "rollingstock_information_send" at the configured interval, when the feature is on.
  std::unique_ptr<runner::PeriodicTask> StartRollingStockInformationTask() {
    if (!cfg_.Features.RollingStockInformation) return nullptr;
    RefuseDurations(RefusedRollingStockInformationDurations(cfg_));
    auto task =
        runner::NewPeriodicTask(std::string(rollingstock_information::kTaskName),
                                rollingstock_information::NewTask(
                                    sendConn_, metrics_, store_, cfg_.RollingStockInformation.TTL,
                                    cfg_.RollingStockInformation.Measurements),
                                cfg_.RollingStockInformation.Interval);
    task->Start(ctx_, wg_);
    return task;
  }

  // Started at once; stopped when destroyed, after every task has ended.
  std::unique_ptr<vqclient::Client> StartVqClient() {
    if (cfg_.Features.VQClientDisabled) return nullptr;
    auto client = vqclient::NewClient(cfg_.VQ, vqQueue_, spooler_);
    if (!client) log::WithError(client.error()).Fatal("Cannot create VQ client");
    (*client)->Start();
    return std::move(*client);
  }

  // A state task made directly as a record, so that every failed run is logged.
  std::unique_ptr<runner::PeriodicTask> NewStateTask(
      std::string name, std::unique_ptr<vq::StateCalculator> calculator, bool disabled,
      const std::string& endpoint, std::chrono::nanoseconds interval) {
    auto task = std::make_unique<runner::PeriodicTask>();
    task->Name = name;
    task->Task = std::make_shared<vq::StateCalculatorTask>(std::move(calculator), store_, vqQueue_,
                                                           std::move(name), endpoint);
    task->Interval = interval;
    task->Disabled = disabled;
    return task;
  }

  // The eight state tasks in their fixed order, started (none without the VQ client).
  std::vector<std::unique_ptr<runner::PeriodicTask>> StartStateTasks() {
    std::vector<std::unique_ptr<runner::PeriodicTask>> tasks;
    if (cfg_.Features.VQClientDisabled) return tasks;
    RefuseDurations(RefusedStateDurations(cfg_));
    const config::StatesConfig& states = cfg_.States;
    const std::string& rsn = train_.rollingStockNumber;
    auto nearStop = vq::NewNearStopCalculator(states.NearStop.Measurements, rsn);
    if (!nearStop) {
      log::WithError(nearStop.error()).Fatal("failed to set up HSK state calculation tasks");
    }
    const auto add = [&](std::string name, std::unique_ptr<vq::StateCalculator> calculator,
                         const config::StateConfig& state) {
      tasks.push_back(NewStateTask(std::move(name), std::move(calculator), state.Disabled,
                                   state.Endpoint, state.Interval));
    };
    add("external_display_text",
        vq::NewExternalDisplayTextCalculator(states.ExternalDisplayText.Measurements, rsn),
        states.ExternalDisplayText);
    add("travel_information_switch",
        vq::NewTravelInformationSwitchCalculator(states.TravelInformationSwitch.Measurements, rsn),
        states.TravelInformationSwitch);
    const config::DoorLockStateConfig& doors = states.DoorLockState;
    tasks.push_back(NewStateTask(
        "door_lock_state",
        vq::NewDoorLockStateCalculator(doors.DoorLeftUnlocked, doors.DoorRightUnlocked, rsn),
        doors.Disabled, doors.Endpoint, doors.Interval));
    add("near_stop", std::move(*nearStop), states.NearStop);
    add("inside_temperature",
        vq::NewInsideTemperatureCalculator(states.InsideTemperature.Measurements, rsn),
        states.InsideTemperature);
    add("outside_temperature",
        vq::NewOutsideTemperatureCalculator(states.OutsideTemperature.Measurements, rsn),
        states.OutsideTemperature);
    add("speed_over_ground",
        vq::NewSpeedOverGroundCalculator(states.SpeedOverGround.Measurements, rsn),
        states.SpeedOverGround);
    add("rolling_stock_composition", vq::NewRollingStockCompositionCalculator(rsn),
        states.RollingStockComposition);
    for (const auto& task : tasks) task->Start(ctx_, wg_);
    return tasks;
  }

  // With the outbox on, "/infoz" shows its state.
  std::unique_ptr<api::Handler> NewHandler() {
    auto handler = api::New(kServiceName,
                            api::Services{.Measurements = *measurements_,
                                          .Events = *events_,
                                          .Counters = *counters_,
                                          .OpenEvents = *openEvents_,
                                          .Configurations = *configurations_,
                                          .Jru = *jru_},
                            metrics_);
    if (!handler) log::WithError(handler.error()).Fatal("Cannot initialize health http router");
    if (outbox_) {
      (*handler)->AddInfoSection("outbox",
                                 [outbox = outbox_.get()] { return outbox::InfoJSON(*outbox); });
    }
    return std::move(*handler);
  }

  // The health routes and the forwarding routes, whose handlers never block, run on the I/O
  // thread: neither waits for a handler thread; what the server answers itself is counted with
  // the handlers' answers.
  StopStep ServeApi() {
    std::vector<std::string> inlinePaths = health::HealthPaths();
    for (std::string& path : api::Handler::DeferringPaths()) inlinePaths.push_back(std::move(path));
    return StopStep(httpserver::StartServer(
        wg_, "", cfg_.Server.Port,
        [handler = handler_.get()](httpserver::Request& req, httpserver::ResponseWriter& w) {
          handler->ServeHTTP(req, w);
        },
        httpserver::ServerOptions{.InlinePaths = std::move(inlinePaths),
                                  .OnOwnAnswer = handler_->ServerAnswers()}));
  }

  const config::Config& cfg_;
  const Train& train_;
  const metrics::BuildInfoConfig& buildInfo_;

  std::pair<Context, std::function<void()>> context_ = Context::WithCancel(Context::Background());
  const Context& ctx_ = context_.first;  // cancelled by cancelContext_
  WaitGroup wg_;                         // every task and server thread; see waitForThreads_

  // Chain monitoring and the metrics facade over it, handed to every component that records.
  metrics::prometheus::Registry& registry_ = metrics::prometheus::DefaultRegistry();
  chainmonitoring::Store chainMonitoringStore_;
  chainmonitoring::Spooler spooler_{chainMonitoringStore_};
  metrics::Metrics metrics_{registry_, spooler_};
  const bool metricsConfigured_ = ConfigureMetrics();
  const StopStep chainMonitoring_ = StartChainMonitoring();
  vqclient::EnvelopeQueue vqQueue_{vqclient::kQueueCapacity};  // state tasks to the VQ client
  const std::shared_ptr<amqp::AMQPConnection> amqpConn_ = ConnectAmqp();
  const StopStep closeAMQP_{[this] {
    if (Error err = amqpConn_->Close()) log::WithError(err).Warn("failed to close AMQP connection");
  }};
  // Absent when off; stopped (its drainer joined) before amqpConn_ closes.
  const std::unique_ptr<outbox::OutboxConnection> outbox_ = OpenOutbox();
  // What every sending component sends through: the outbox when on, else the connection.
  amqp::Connection& sendConn_ = outbox_ ? static_cast<amqp::Connection&>(*outbox_)
                                        : static_cast<amqp::Connection&>(*amqpConn_);
  EnumerationFiles files_ = LoadEnumerationFiles();
  const std::unique_ptr<vqclient::Client> vqClient_ = StartVqClient();  // absent when disabled
  const config::MorakToChannelNameMap morakToChannelNameMap_ = cfg_.MapChannelName();

  // The measurement service and its sending tasks.
  measurements::Store store_;
  const std::vector<std::pair<std::string, std::chrono::nanoseconds>> measurementSchedule_ =
      MeasurementSchedule();
  const std::unique_ptr<measurements::Service> measurements_ = measurements::NewService(
      sendConn_, metrics_, std::move(files_.Measurements), morakToChannelNameMap_, store_,
      train_.rollingStockNumber, cfg_.MeasurementsExpiryDuration);

  // The services that forward what TCMS pushes to shore at once, fed by the API.
  const std::unique_ptr<events::Service> events_ =
      events::NewService(sendConn_, metrics_, train_.rollingStockNumber);
  const std::unique_ptr<counters::Service> counters_ =
      counters::NewService(sendConn_, metrics_, files_.Counters, train_.rollingStockNumber);
  const std::unique_ptr<openevents::Service> openEvents_ =
      openevents::NewService(sendConn_, metrics_, train_.rollingStockNumber);
  const std::unique_ptr<configurations::Service> configurations_ = configurations::NewService(
      sendConn_, metrics_, files_.Configurations, train_.rollingStockNumber);
  const bitwipe::JRUConcatenatedDataWiper jruWiper_ = jru::BuildDataWiper(cfg_.JRU);
  const std::unique_ptr<jru::Service> jru_ =
      jru::NewService(sendConn_, metrics_, jruWiper_, train_.rollingStockNumber);

  const std::vector<std::unique_ptr<runner::PeriodicTask>> measurementTasks_ =
      StartMeasurementTasks();

  // The travel-information states, queued for the VQ client.
  const std::vector<std::unique_ptr<runner::PeriodicTask>> stateTasks_ = StartStateTasks();

  // The rolling-stock-information task, after the other periodic tasks.
  const std::unique_ptr<runner::PeriodicTask> rollingStockInformationTask_ =
      StartRollingStockInformationTask();

  // The API and its readiness conditions, reported ready once everything above runs.
  const std::unique_ptr<api::Handler> handler_ = NewHandler();
  const std::shared_ptr<health::ReadinessCondition> serviceReady_ =
      handler_->NewReadinessCondition(kServiceCondition);
  const std::shared_ptr<health::ReadinessCondition> vqReady_ =
      handler_->NewReadinessCondition(kVQCondition);

  // Stopping, bottom up: not ready, cancel, stop the API and metrics servers, wait for every
  // thread, then the components above in reverse.
  const StopStep waitForThreads_{[this] { wg_.Wait(); }};
  const StopStep metricsServer_{metrics_.ServeMetrics(wg_)};
  const StopStep apiServer_ = ServeApi();
  const StopStep cancelContext_{context_.second};
  const StopStep notReady_{[this] {
    serviceReady_->SetConditionState(false);
    vqReady_->SetConditionState(false);
  }};
};

int Run() {
  TuneAllocator();
  const sigset_t signals = BlockTerminationSignals();

  // Identifying.
  auto trainType = GetRollingStockRSUType();
  if (!trainType) log::WithError(trainType.error()).Fatal("rsu type fetch error");
  auto rollingStockNumber = GetRollingStockNumber();
  if (!rollingStockNumber) {
    log::WithError(rollingStockNumber.error()).Fatal("rollingstock number fetch error");
  }
  if (std::find(kSupportedTrainTypes.begin(), kSupportedTrainTypes.end(), *trainType) ==
      kSupportedTrainTypes.end()) {
    log::Info("This service is not available for traintype {}", *trainType);
    return 0;
  }
  const Train train{.type = std::move(*trainType),
                    .rollingStockNumber = std::move(*rollingStockNumber)};

  // Configuring.
  const auto startTime = std::chrono::system_clock::now();
  const metrics::BuildInfoConfig buildInfo =
      metrics::NewBuildInfoConfig(std::string(kServiceName), kVersion, kBuildDate, startTime);
  log::SetReportCaller(true);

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

  // Building and starting; the service stops in reverse as it goes out of scope.
  const Service service(cfg, train, buildInfo);
  WaitForSignal(signals);
  return 0;
}

}  // namespace
}  // namespace plo::entry

int main() { return plo::entry::Run(); }
