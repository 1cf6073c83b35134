// The `logging` section of the configuration, as InitLogger takes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plo::log {

struct LogFile {
  std::string Filename;
  std::optional<std::string> LevelFilter;
  std::optional<int64_t> SizeLimitInMB;
};

struct LoggingConfig {
  std::string StdoutLevel;
  bool DisableStdout = false;
  std::string StdoutFormatter;  // "text" or "json"; empty means "text"
  std::vector<LogFile> LogFiles;
};

}  // namespace plo::log
