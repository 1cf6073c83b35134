// One state message built and serialised, against writing the same JSON text with a hand-written
// fmt format of the same values (the target: within 3x). Both read the local time of generation
// (localtime_r) and write the same pseudo ISO 8601 texts; the hand-written one does not escape its
// texts and knows its numbers.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <ctime>

#include "bench/vq/composition.h"
#include "internal/vq/calculators.h"
#include "lib/vqclient/envelope.h"

namespace plo::vq {
namespace {

using namespace std::chrono;

const system_clock::time_point kTime = sys_days(year(2025) / 1 / 2) + 3h + 4min + 5s + 678ms;
const vqclient::PseudoIso8601Time kZonedTime = vqclient::PseudoIso8601Time::Local(kTime);

// Clock fields of t in the local zone, as the pseudo ISO 8601 text.
std::string LocalText(system_clock::time_point t) {
  const std::time_t seconds = system_clock::to_time_t(t);
  std::tm f{};
  localtime_r(&seconds, &f);
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", f.tm_year + 1900, f.tm_mon + 1,
                     f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec, ms);
}

// Calculates and marshals the calculator's message from the measurements, once per iteration.
void CalculateAndMarshal(benchmark::State& state, const StateCalculator& calculator,
                         const MeasurementMap& measurements) {
  for (auto _ : state) {
    auto message = calculator.CalculateState(measurements, kZonedTime);
    const vqclient::Envelope envelope{.Path = "/", .Method = "PUT", .Message = *message};
    auto json = envelope.Marshal();
    benchmark::DoNotOptimize(json->data());
  }
}

void BM_CompositionCalculatedAndMarshalled(benchmark::State& state) {
  CalculateAndMarshal(state, *NewRollingStockCompositionCalculator("2401"),
                      bench::CompositionMeasurements());
}
BENCHMARK(BM_CompositionCalculatedAndMarshalled);

void BM_CompositionHandWrittenFmt(benchmark::State& state) {
  for (auto _ : state) {
    const std::string generated = LocalText(system_clock::now());
    const std::string measured = kZonedTime.PseudoISO8601String();
    std::string json = fmt::format(
        R"({{"KWL-Header":{{"rollingStockNumber":"{}","timeOfGeneration":"{}"}},)"
        R"("RollingStockComposition":{{"timeOfMeasurement":"{}","source":"TCMS",)"
        R"("RollingStockUnitInComposition":[)"
        R"({{"rollingStockNumber":"{}","sortingNumber":{},"cabA":"{}","cabAOperated":{},"cabB":"{}","cabBOperated":{}}},)"
        R"({{"rollingStockNumber":"{}","sortingNumber":{},"cabA":"{}","cabAOperated":{},"cabB":"{}","cabBOperated":{}}}]}}}})",
        "2401", generated, measured, 2417, 1, "cab1", true, "cab2", false, 2421, 2, "cab1", false,
        "cab2", false);
    benchmark::DoNotOptimize(json.data());
  }
}
BENCHMARK(BM_CompositionHandWrittenFmt);

void BM_InsideTemperatureCalculatedAndMarshalled(benchmark::State& state) {
  CalculateAndMarshal(state, *NewInsideTemperatureCalculator({"t1", "t2"}, "2401"),
                      {{"t1", {"21.5", true}}, {"t2", {"20.5", true}}});
}
BENCHMARK(BM_InsideTemperatureCalculatedAndMarshalled);

void BM_InsideTemperatureHandWrittenFmt(benchmark::State& state) {
  for (auto _ : state) {
    const std::string generated = LocalText(system_clock::now());
    const std::string measured = kZonedTime.PseudoISO8601String();
    const double average = (21.5 + 20.5) / 2;
    std::string json = fmt::format(
        R"({{"KWL-Header":{{"rollingStockNumber":"{}","timeOfGeneration":"{}"}},)"
        R"("InsideTemperatureValues":{{"temperature":{},"MeasurementMetaData":{{"source":"",)"
        R"("timeOfMeasurement":"{}","measurementAccuracy":0,"measurementReliability":"",)"
        R"("sourceAccuracy":0,"locationInRollingStock":"1"}}}}}})",
        "2401", generated, average, measured);
    benchmark::DoNotOptimize(json.data());
  }
}
BENCHMARK(BM_InsideTemperatureHandWrittenFmt);

}  // namespace
}  // namespace plo::vq
