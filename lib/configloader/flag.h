// The command line of a service: one option, config, naming the configuration file.
//   -config path   --config path   -config=path   --config=path
// Parsing stops at the first argument that is not an option ("-" counts as one) and after "--".
// -h, -help, --h and --help ask for the usage text.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace plo::configloader {

// Exit statuses of the command-line parser.
inline constexpr int kExitHelp = 0;
inline constexpr int kExitUsageError = 2;

// "/etc/kova/<service>.yml".
std::string DefaultConfigFilePath(std::string_view serviceName);

// The usage text of program ("Usage of <program>:"): the option, its description and its
// default, the configuration file of serviceName.
std::string ConfigFlagUsage(std::string_view serviceName, std::string_view program);

enum class ConfigFlagOutcome { Path, Help, Error };

struct ConfigFlagResult {
  ConfigFlagOutcome Outcome = ConfigFlagOutcome::Path;
  std::string Path;  // Path: the option's last value, or the default
  plo::Error Error;  // Error: what was wrong
};

// Parses the arguments after the program name; never exits.
ConfigFlagResult ParseConfigFlag(std::string_view serviceName, std::span<const std::string> args);

// The process arguments after the program name.
std::vector<std::string> ProcessArgs();

// The configuration file path from the arguments after the program name. On a request for help
// it prints the usage text to standard error and ends the process with status 0; on an unknown
// option or a missing value it prints the error and the usage text and ends it with status 2.
std::string GetConfigFilePathFromFlag(std::string_view serviceName,
                                      std::span<const std::string> args);
// The same, for the process's own arguments.
std::string GetConfigFilePathFromFlag(std::string_view serviceName);

}  // namespace plo::configloader
