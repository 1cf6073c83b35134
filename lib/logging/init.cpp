#include "lib/logging/init.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/logging/log.h"
#include "lib/logging/logger.h"
#include "lib/logging/rotating_file_sink.h"

namespace plo::log {

namespace {

constexpr std::string_view kTextFormatter = "text";
constexpr std::string_view kJSONFormatter = "json";
// The overall level when `stdout_level` does not parse (before the files' filters count).
constexpr Level kUnparsedOverallLevel = Level::Panic;
constexpr Level kStdoutFallbackLevel = Level::Error;
constexpr Level kFileDefaultLevel = Level::Info;

// A level text that did not parse. The warnings are logged once every sink is in place, so
// that each sink that takes warnings shows them.
struct LevelWarning {
  std::string text;
  std::optional<std::string> filename;  // none for the standard-output level
};

Level SetLowestLevel(const LoggingConfig& config) {
  Level lowest = ParseLevel(config.StdoutLevel).value_or(kUnparsedOverallLevel);
  for (const LogFile& file : config.LogFiles) {
    if (!file.LevelFilter) continue;
    const auto level = ParseLevel(*file.LevelFilter);
    if (level && *level > lowest) lowest = *level;
  }
  return lowest;
}

detail::SinkSpec ConfigureStdoutLevel(const LoggingConfig& config, detail::Form form, FILE* out,
                                      std::vector<LevelWarning>& warnings) {
  const auto level = ParseLevel(config.StdoutLevel);
  if (!level) warnings.push_back({config.StdoutLevel, std::nullopt});
  return {level.value_or(kStdoutFallbackLevel), form, detail::NewStreamSink(out), true};
}

// A missing or non-positive limit takes the default: a limit of zero would put every entry in
// a file of its own and, with only three rotated files kept, lose nearly all of them.
uint64_t SizeLimitBytes(const LogFile& file) {
  if (!file.SizeLimitInMB || *file.SizeLimitInMB <= 0) {
    return detail::RotatingFileSink::kDefaultMaxBytes;
  }
  const auto mebibytes = static_cast<uint64_t>(*file.SizeLimitInMB);
  constexpr uint64_t kMaxMebibytes = std::numeric_limits<uint64_t>::max() / detail::kMebibyte;
  return mebibytes > kMaxMebibytes ? std::numeric_limits<uint64_t>::max()
                                   : mebibytes * detail::kMebibyte;
}

detail::SinkSpec AddLogFile(const LogFile& file, std::vector<LevelWarning>& warnings) {
  Level level = kFileDefaultLevel;
  if (file.LevelFilter) {
    if (const auto parsed = ParseLevel(*file.LevelFilter)) {
      level = *parsed;
    } else {
      warnings.push_back({*file.LevelFilter, file.Filename});
    }
  }
  return {level, detail::Form::JSON,
          std::make_shared<detail::RotatingFileSink>(file.Filename, SizeLimitBytes(file))};
}

}  // namespace

void InitLogger(LoggingConfig& config) { detail::InitLoggerTo(config, stdout, stderr); }

namespace detail {

void InitLoggerTo(LoggingConfig& config, FILE* out, FILE* err) {
  if (config.StdoutFormatter.empty()) config.StdoutFormatter = kTextFormatter;
  Form form = Form::DefaultText;  // any other formatter name keeps the default text form
  if (config.StdoutFormatter == kJSONFormatter) form = Form::JSON;
  if (config.StdoutFormatter == kTextFormatter) form = Form::Text;

  const Level overall = SetLowestLevel(config);
  std::vector<SinkSpec> sinks;
  std::vector<LevelWarning> warnings;
  if (!config.DisableStdout) {
    sinks.push_back(ConfigureStdoutLevel(config, form, out, warnings));
  } else {
    // Without standard output, fatal and panic entries still reach standard error.
    sinks.push_back({Level::Panic, form, detail::NewStreamSink(err), true});
  }
  for (const LogFile& file : config.LogFiles) sinks.push_back(AddLogFile(file, warnings));
  // The new sinks replace the standard-error output used until now.
  Configure(overall, std::move(sinks));

  for (const LevelWarning& w : warnings) {
    if (w.filename) {
      Warn("failed to parse loglevel {} for {}, using info as default", w.text, *w.filename);
    } else {
      Warn("failed to parse stdout loglevel {}, using error level", w.text);
    }
  }
}

}  // namespace detail

}  // namespace plo::log
