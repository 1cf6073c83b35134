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
#include "internal/config.h"
#include "lib/base/context.h"
#include "lib/base/waitgroup.h"
#include "lib/chainmonitoring/spooler.h"
#include "lib/health/router.h"
#include "lib/httpserver/server.h"
#include "lib/logging/init.h"
#include "lib/logging/log.h"
#include "lib/metrics/metrics.h"

namespace plo::entry {
namespace {

constexpr std::string_view kServiceName = "plo_dorn";
constexpr std::array<std::string_view, 4> supportedTrainTypes{"DORN", "DORNX1", "DORNX2", "DORNX3"};
constexpr const char* kServiceCondition = "service";
constexpr const char* kVQCondition = "vq";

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

  auto [router, routerErr] = health::NewRouter(kServiceName);
  if (routerErr) log::WithError(routerErr).Fatal("Cannot initialize health http router");
  std::shared_ptr<health::Router> api = std::move(router);
  auto serviceReady = api->NewReadinessCondition(kServiceCondition);
  auto vqReady = api->NewReadinessCondition(kVQCondition);

  std::function<void()> stopMetrics = metrics::ServeMetrics(wg);
  std::function<void()> stopServer = httpserver::StartServer(
      wg, "", static_cast<int>(cfg.Server.Port),
      [api](httpserver::Request& req, httpserver::ResponseWriter& w) { api->ServeHTTP(req, w); });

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
  chainmonitoring::Stop();
  return 0;
}

}  // namespace
}  // namespace plo::entry

int main() { return plo::entry::Run(); }
