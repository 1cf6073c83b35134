// One run of the rolling-stock-information task for the example configuration: assembling the
// message from the store and writing its JSON (BM_AssembleAndWrite), against writing the same,
// already filled message alone (BM_WriteFilled; the first is held to within 10x of the second),
// and the whole run (assembly, AMQP message, metric, a send that costs nothing) in CPU time per
// run (BM_Run). Two store contents: every configured measurement present (/0), and only the
// destination (/1: every other part reports errors).
// On a shared machine interleave repetitions and compare the fastest CPU times:
//   plo_rollingstock_information_bench --benchmark_repetitions=10
//   --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/config.h"
#include "internal/measurements/store.h"
#include "internal/rollingstock_information/task.h"
#include "internal/rollingstock_information/task_internal.h"
#include "lib/amqp/connection.h"
#include "lib/base/waitgroup.h"
#include "lib/metrics/metrics.h"
#include "lib/proto/json_writer.h"

namespace {

using namespace plo;
using rollingstock_information::detail::TaskInternals;
using rollingstock_information::rsi::RollingStockInformation;

enum StoreContent : int64_t { KEveryMeasurement = 0, KOnlyDestination = 1 };

// Accepts every send at once.
class DiscardingConnection : public amqp::Connection {
 public:
  Error Close() override { return {}; }
  Error IsOperational() override { return {}; }
  Error SendWithOpts(const Context&, std::string_view, std::string_view, proton::message message,
                     std::optional<amqp::SenderOptions>) override {
    benchmark::DoNotOptimize(message);
    return {};
  }
  std::chrono::nanoseconds SendTimeout() const override { return std::chrono::seconds(5); }
};

const config::Config& ExampleConfig() {
  static const config::Config kCfg = [] {
    config::Config c = config::NewConfig();
    const std::vector<std::string> args{"-config", PLO_EXAMPLES_DIR "/plo_dorn.yml"};
    if (Error err = config::LoadIntoForService(c, "plo_dorn", config::NewCustomEnvToConfigMapping(),
                                               args, {})) {
      fmt::print(stderr, "example configuration: {}\n", err);
      std::exit(1);
    }
    return c;
  }();
  return kCfg;
}

// A store as the intake leaves it after a snapshot: the snapshot's own fields and, for
// kEveryMeasurement, a value for every configured name, among other channels.
void Fill(measurements::Store& store, StoreContent content) {
  store.Add(measurements::kDestination, "Amsterdam Centraal", true);
  for (int i = 0; i < 100; ++i) store.Add(fmt::format("Channel_{}", i), "12.5", true);
  if (content == KOnlyDestination) return;
  const config::RollingStockMeasurements& m = ExampleConfig().RollingStockInformation.Measurements;
  store.Add(measurements::kDestinationStatus, "Bestemming_via_KOVA_in_opzending", true);
  store.Add(measurements::kOperationalMode, "Dienstvaardig_met_bediende_cabine", true);
  for (std::string_view name :
       {measurements::kTrainSetNumber1, measurements::kOrientationTrainset1,
        measurements::kTrainSetNumber2, measurements::kOrientationTrainset2,
        measurements::kTrainSetNumber3, measurements::kOrientationTrainset3}) {
    store.Add(name, "2401", true);
  }
  store.Add(m.DoorLeftUnlocked.Measurement, "true", true);
  store.Add(m.DoorRightUnlocked.Measurement, "false", true);
  store.Add(m.VelocityThresholdDoorLessThan5km.Measurement, "true", true);
  for (const auto* names : {&m.Temperatures.Indoor, &m.Temperatures.Outdoor, &m.Speeds}) {
    for (const std::string& name : *names) store.Add(name, "21.5", true);
  }
}

struct Setup {
  explicit Setup(StoreContent content) {
    // Prometheus on, as in the service, so that each run records its metric.
    metrics::Config config;
    config.Prometheus = metrics::PrometheusConfig{.Port = 1, .Enabled = true};
    if (Error err = facade.Configure(Context::Background(), threads, config, std::nullopt)) {
      fmt::print(stderr, "metrics: {}\n", err);
      std::exit(1);
    }
    Fill(store, content);
    task = rollingstock_information::NewTask(connection, facade, store,
                                             ExampleConfig().RollingStockInformation.TTL,
                                             ExampleConfig().RollingStockInformation.Measurements);
  }
  metrics::prometheus::Registry registry;
  chainmonitoring::Store chainMonitoring;
  chainmonitoring::Spooler spooler{chainMonitoring};
  WaitGroup threads;  // stays empty: the facade starts no task without build information
  metrics::Metrics facade{registry, spooler};
  DiscardingConnection connection;
  measurements::Store store;
  std::shared_ptr<rollingstock_information::Task> task;
};

void BM_AssembleAndWrite(benchmark::State& state) {
  Setup setup(static_cast<StoreContent>(state.range(0)));
  for (auto _ : state) {
    RollingStockInformation info = TaskInternals::RetrieveData(*setup.task);
    auto json = proto::WriteJson(info);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_AssembleAndWrite)
    ->Arg(KEveryMeasurement)
    ->Arg(KOnlyDestination)
    ->Unit(benchmark::kMicrosecond);

void BM_WriteFilled(benchmark::State& state) {
  Setup setup(static_cast<StoreContent>(state.range(0)));
  const RollingStockInformation info = TaskInternals::RetrieveData(*setup.task);
  for (auto _ : state) {
    auto json = proto::WriteJson(info);
    benchmark::DoNotOptimize(json);
  }
  state.counters["bytes"] = static_cast<double>(proto::WriteJson(info)->size());
}
BENCHMARK(BM_WriteFilled)
    ->Arg(KEveryMeasurement)
    ->Arg(KOnlyDestination)
    ->Unit(benchmark::kMicrosecond);

void BM_Run(benchmark::State& state) {
  Setup setup(static_cast<StoreContent>(state.range(0)));
  const Context ctx = Context::Background();
  for (auto _ : state) {
    if (Error err = setup.task->Run(ctx)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_Run)->Arg(KEveryMeasurement)->Arg(KOnlyDestination)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
