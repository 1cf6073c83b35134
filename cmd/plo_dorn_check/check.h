// The configuration check behind plo_dorn-check: loads the configuration, the enumeration files
// and the channel-name mapping with the service's own loaders, without connecting or listening,
// and lists every finding with where it comes from (file:line, a file, or a variable's name).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/configloader/loader.h"

namespace plo::check {

// The check's name, as its usage and version lines give it.
inline constexpr std::string_view kProgram = "plo_dorn-check";

// The usage text: -config (by default the service's own file) and -version.
std::string Usage();

struct Finding {
  std::string Source;   // "file:line", a file, or the name of an environment variable
  std::string Message;  // one line
  bool Fatal = true;    // false: the service starts and sends anyway (a warning)
};

// Everything found in the configuration file at path together with the environment env, in the
// order the service meets it at start-up. No finding that is Fatal: the service would start and
// send.
std::vector<Finding> CheckConfiguration(const std::string& path, const configloader::Environ& env);

// "source: error: message" or "source: warning: message", on one line.
std::string FormatFinding(const Finding& finding);

}  // namespace plo::check
