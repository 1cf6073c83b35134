// Benchmark support: a console reporter that also keeps the fastest time per iteration of each
// benchmark, so that a benchmark program can print ratios between its runs after the table.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace plo::bench {

class BestTimeReporter : public benchmark::ConsoleReporter {
 public:
  // Which time a run is measured by: CPU time suits a machine that may be shared, which inflates
  // wall-clock time unevenly.
  enum class Clock { Real, CPU };
  // Which name a run is kept under: with its arguments ("BM_Route/1000") or without.
  enum class Key { RunName, FunctionName };

  BestTimeReporter(Clock clock, Key key) : clock_(clock), key_(key) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const double adjusted =
          clock_ == Clock::CPU ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
      const double ns =
          adjusted * kNanosecondsPerSecond / benchmark::GetTimeUnitMultiplier(run.time_unit);
      const std::string name =
          key_ == Key::FunctionName ? run.run_name.function_name : run.benchmark_name();
      auto [it, inserted] = nanoseconds_.try_emplace(name, ns);
      if (!inserted && ns < it->second) it->second = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The fastest time per iteration of the benchmark in nanoseconds; NaN when it did not run.
  double Nanoseconds(const std::string& name) const {
    auto it = nanoseconds_.find(name);
    return it == nanoseconds_.end() ? std::numeric_limits<double>::quiet_NaN() : it->second;
  }

 private:
  static constexpr double kNanosecondsPerSecond = 1e9;

  const Clock clock_;
  const Key key_;
  std::map<std::string, double> nanoseconds_;
};

// The main of a benchmark program: runs the benchmarks the command line selects through reporter,
// then hands it to printRatios.
inline int RunBenchmarks(int argc, char** argv, BestTimeReporter& reporter,
                         const std::function<void(const BestTimeReporter&)>& printRatios) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  printRatios(reporter);
  return 0;
}

}  // namespace plo::bench
