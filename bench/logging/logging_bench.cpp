// The cost of a log call: a disabled level must cost one comparison (nothing formatted or
// allocated), an enabled one the formatting of the entry and a write to a sink that discards it.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include <cstdio>
#include <memory>
#include <string>

#include "lib/logging/log.h"
#include "lib/logging/logger.h"

namespace plo::log {
namespace {

// Info to a sink in the given form that discards what it gets, caller reporting on as in the
// service.
void UseNullSink(detail::Form form) {
  detail::Configure(Level::Info,
                    {{Level::Info, form, std::make_shared<spdlog::sinks::null_sink_mt>()}});
  SetReportCaller(true);
}

void BM_DisabledDebug(benchmark::State& state) {
  UseNullSink(detail::Form::Text);
  const std::string channel = "MVB_TRAIN_SPEED";
  int64_t value = 0;
  for (auto _ : state) {
    With("channel", channel).With("value", value).Debug("stored measurement {}", channel);
    benchmark::DoNotOptimize(++value);
  }
  detail::ResetLogger(stderr);
}
BENCHMARK(BM_DisabledDebug);

void BM_DisabledDebugWithoutFields(benchmark::State& state) {
  UseNullSink(detail::Form::Text);
  const std::string channel = "MVB_TRAIN_SPEED";
  int64_t value = 0;
  for (auto _ : state) {
    Debug("stored measurement {} = {}", channel, value);
    benchmark::DoNotOptimize(++value);
  }
  detail::ResetLogger(stderr);
}
BENCHMARK(BM_DisabledDebugWithoutFields);

void BM_EnabledInfo(benchmark::State& state, detail::Form form) {
  UseNullSink(form);
  const std::string channel = "MVB_TRAIN_SPEED";
  int64_t value = 0;
  for (auto _ : state) {
    With("channel", channel).With("value", value).Info("stored measurement {}", channel);
    benchmark::DoNotOptimize(++value);
  }
  detail::ResetLogger(stderr);
}
BENCHMARK_CAPTURE(BM_EnabledInfo, text, detail::Form::Text);
BENCHMARK_CAPTURE(BM_EnabledInfo, json, detail::Form::JSON);

}  // namespace
}  // namespace plo::log
