// plo_dorn-check: checks a configuration of plo_dorn before the service starts with it, the way
// `promtool check config` does for Prometheus. Prints one line per finding, then a verdict; exits
// 0 when the service would start and send, 1 when it would not, 2 on a command-line error.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/plo_dorn/build_info.h"
#include "cmd/plo_dorn/env.h"
#include "cmd/plo_dorn_check/check.h"
#include "lib/configloader/flag.h"
#include "lib/configloader/loader.h"

namespace plo::check {
namespace {

constexpr int kExitFindings = 1;

bool AsksForVersion(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "-version" || arg == "--version") return true;
  }
  return false;
}

int Run() {
  const std::vector<std::string> args = configloader::ProcessArgs();
  if (AsksForVersion(args)) {
    fmt::print("{} {} built {}\n", kProgram, entry::kVersion, entry::kBuildDate);
    return 0;
  }
  const configloader::ConfigFlagResult flag =
      configloader::ParseConfigFlag(entry::kServiceName, args);
  if (flag.Outcome == configloader::ConfigFlagOutcome::Help) {
    fmt::print(stderr, "{}", Usage());
    return configloader::kExitHelp;
  }
  if (flag.Outcome == configloader::ConfigFlagOutcome::Error) {
    fmt::print(stderr, "{}\n{}", flag.Error, Usage());
    return configloader::kExitUsageError;
  }

  const std::vector<Finding> findings =
      CheckConfiguration(flag.Path, configloader::ProcessEnviron());
  size_t fatal = 0;
  for (const Finding& finding : findings) {
    fmt::print("{}\n", FormatFinding(finding));
    if (finding.Fatal) ++fatal;
  }
  const size_t warnings = findings.size() - fatal;
  if (fatal > 0) {
    fmt::print("{}: {} error(s), {} warning(s): plo_dorn would not start or not send\n", flag.Path,
               fatal, warnings);
    return kExitFindings;
  }
  fmt::print("{}: OK, {} warning(s): plo_dorn would start and send\n", flag.Path, warnings);
  return 0;
}

}  // namespace
}  // namespace plo::check

int main() { return plo::check::Run(); }
