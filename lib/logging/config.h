// The `logging` section of the configuration, as InitLogger takes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plo::log {

struct LogFile {
  std::string filename;
  std::optional<std::string> level_filter;
  std::optional<int64_t> size_limit_in_mb;
};

struct LoggingConfig {
  std::string stdout_level;
  bool disable_stdout = false;
  std::string stdout_formatter;  // "text" or "json"; empty means "text"
  std::vector<LogFile> log_files;
};

}  // namespace plo::log
