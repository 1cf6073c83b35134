#include "cmd/plo_dorn_check/check.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include "cmd/plo_dorn/durations.h"
#include "cmd/plo_dorn/enumeration_files.h"
#include "cmd/plo_dorn/env.h"
#include "internal/config.h"
#include "internal/vq/calculators.h"
#include "lib/amqp/endpoint.h"
#include "lib/base/ascii.h"
#include "lib/base/paths.h"
#include "lib/chainmonitoring/spooler.h"
#include "lib/configloader/decode.h"
#include "lib/configloader/flag.h"
#include "lib/configloader/value.h"
#include "lib/enumeration/loader.h"
#include "lib/enumeration/payload.h"
#include "lib/logging/log.h"
#include "lib/outbox/config.h"

namespace plo::check {

namespace {

using configloader::ChildPath;
using configloader::ElementPath;

constexpr int64_t kMaxPort = 65535;
constexpr std::string_view kEnumerationDirectoryKey = "enumerations.base_directory";

// The value of the variable name in env, when it is set.
std::optional<std::string> Variable(const configloader::Environ& env, std::string_view name) {
  for (const std::string& entry : env) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// The key a path lies below: "a.b[2]" -> "a.b" -> "a" -> "".
std::string_view Parent(std::string_view path) {
  const size_t cut = path.find_last_of(".[");
  return cut == std::string_view::npos ? std::string_view() : path.substr(0, cut);
}

// Where the keys of the loaded configuration come from.
class Sources {
 public:
  Sources(std::string path, configloader::KeyLines lines,
          std::vector<configloader::VariableSetting> settings)
      : path_(std::move(path)), lines_(std::move(lines)), settings_(std::move(settings)) {}

  // The variable that set the key at path or a key above it (the one applied last), else the
  // line of the key, or of the nearest key above it, in the file, else the file.
  std::string Of(std::string_view path) const {
    for (auto it = settings_.rbegin(); it != settings_.rend(); ++it) {
      for (std::string_view key = path; !key.empty(); key = Parent(key)) {
        if (EqualFoldASCII(key, it->Key)) return it->Name;
      }
    }
    for (std::string_view key = path; !key.empty(); key = Parent(key)) {
      if (auto line = LineOf(key)) return fmt::format("{}:{}", path_, *line);
    }
    return path_;
  }

 private:
  // The decoder finds keys without regard to case; so does this.
  std::optional<int> LineOf(std::string_view key) const {
    if (auto it = lines_.find(key); it != lines_.end()) return it->second;
    for (const auto& [written, line] : lines_) {
      if (EqualFoldASCII(written, key)) return line;
    }
    return std::nullopt;
  }

  std::string path_;
  configloader::KeyLines lines_;
  std::vector<configloader::VariableSetting> settings_;
};

// KOVA_RSU_TYPE and KOVA_RSU_NR as the service reads them; the rolling-stock number, or empty.
std::string CheckTrain(const configloader::Environ& env, std::vector<Finding>& out) {
  const auto type = Variable(env, entry::kRSUTypeVariable);
  if (!type) {
    out.push_back({std::string(entry::kRSUTypeVariable),
                   "missing train variable: the service ends at start (\"rsu type fetch error\")"});
  } else if (std::ranges::find(entry::kSupportedTrainTypes, ToUpperASCII(*type)) ==
             entry::kSupportedTrainTypes.end()) {
    out.push_back({std::string(entry::kRSUTypeVariable),
                   fmt::format("train type \"{}\" is none of {}: the service ends at start "
                               "without sending",
                               *type, fmt::join(entry::kSupportedTrainTypes, ", "))});
  }
  const auto number = Variable(env, entry::kRSUNumberVariable);
  if (!number) {
    out.push_back({std::string(entry::kRSUNumberVariable),
                   "missing train variable: the service ends at start (\"rollingstock number fetch "
                   "error\")"});
  } else if (Error err = entry::CheckRollingStockNumber(*number)) {
    out.push_back({std::string(entry::kRSUNumberVariable),
                   fmt::format("{}: the service ends at start (\"rollingstock number fetch "
                               "error\")",
                               err)});
  }
  return number.value_or("");
}

void CheckPort(int64_t port, std::string_view key, const Sources& sources,
               std::vector<Finding>& out) {
  if (port >= 1 && port <= kMaxPort) return;
  out.push_back(
      {sources.Of(key), fmt::format("{} is {}: a port must be 1 to {}", key, port, kMaxPort)});
}

void CheckLevel(const std::optional<std::string>& level, const std::string& key,
                const Sources& sources, std::vector<Finding>& out) {
  if (!level) return;
  if (auto parsed = log::ParseLevel(*level); !parsed) {
    out.push_back({sources.Of(key),
                   fmt::format("{}: {} (the service warns and logs at its fallback level)", key,
                               parsed.error()),
                   false});
  }
}

// Values that load but cannot work.
void CheckValues(const config::Config& cfg, const std::string& rollingStockNumber,
                 const Sources& sources, std::vector<Finding>& out) {
  CheckPort(cfg.Server.Port, "server.port", sources, out);
  if (cfg.Metrics && cfg.Metrics->Prometheus && cfg.Metrics->Prometheus->Enabled) {
    CheckPort(cfg.Metrics->Prometheus->Port, "metrics.prometheus.port", sources, out);
  }
  if (cfg.MeasurementsExpiryDuration <= std::chrono::nanoseconds::zero()) {
    out.push_back({sources.Of("measurements_expiry_duration"),
                   "measurements_expiry_duration is not above zero: every stored measurement "
                   "counts as stale and none is sent"});
  }
  CheckLevel(cfg.Logging.StdoutLevel, "logging.stdout_level", sources, out);
  for (size_t i = 0; i < cfg.Logging.LogFiles.size(); ++i) {
    CheckLevel(cfg.Logging.LogFiles[i].LevelFilter,
               ChildPath(ElementPath("logging.log_files", i), "level_filter"), sources, out);
  }
  if (Error err = chainmonitoring::Validate(cfg.ChainMonitoring)) {
    out.push_back({sources.Of("chainmonitoring"),
                   fmt::format("chainmonitoring: {}: the service ends at start (\"cannot configure "
                               "chain monitoring\")",
                               err)});
  }
  if (Error err = amqp::CheckTLSHost(cfg.AMQP.Url)) {
    out.push_back({sources.Of("amqp.url"),
                   fmt::format("amqp.url: {}: the service ends at start (\"Failed to setup AMQP "
                               "connection\")",
                               err)});
  }
  if (Error err = outbox::Validate(cfg.Outbox)) {
    out.push_back({sources.Of("outbox"), fmt::format("{}: the service ends at start (\"{}\")", err,
                                                     outbox::kCannotOpen)});
  }
  if (!cfg.Features.CCEthernet.IsTrue()) {
    out.push_back({sources.Of("features.cc_ethernet"),
                   fmt::format("features.cc_ethernet is \"{}\", not \"true\" or \"yes\": the "
                               "service ends at start without sending",
                               cfg.Features.CCEthernet.Text)});
  }
  if (!cfg.Features.VQClientDisabled) {
    if (auto url = cfg.VQ.GetURL(); !url) {
      out.push_back({sources.Of(cfg.VQ.Host.empty() ? "vq.host" : "vq.port"),
                     fmt::format("vq: {}: the service ends at start (\"Cannot create VQ client\")",
                                 url.error())});
    } else {
      CheckPort(cfg.VQ.Port, "vq.port", sources, out);
    }
    if (Error err = cfg.VQ.ValidateTimeout()) {
      out.push_back(
          {sources.Of("vq.timeout"),
           fmt::format("{}: the service ends at start (\"Cannot create VQ client\")", err)});
    }
    if (auto nearStop =
            vq::NewNearStopCalculator(cfg.States.NearStop.Measurements, rollingStockNumber);
        !nearStop) {
      out.push_back({sources.Of("states.near_stop.measurements"),
                     fmt::format("states.near_stop.measurements: {}: the service ends at start",
                                 nearStop.error())});
    }
  }
  for (const auto& [name, range] : cfg.JRU.SensitiveData) {
    if (range.SizeInBits != 0) continue;
    const std::string key = ChildPath(ChildPath("jru.sensitive_data", name), "size_in_bits");
    out.push_back(
        {sources.Of(key),
         fmt::format("{} is 0: the range wipes nothing and its bits leave the train", key)});
  }
}

// Every duration given as a bare number: the service reads it as nanoseconds, which is never
// what was meant.
void CheckBareDurations(const configloader::Value& tree, const Sources& sources,
                        std::vector<Finding>& out) {
  for (const configloader::BareDuration& bare :
       configloader::FindBareDurations<config::Config>(tree)) {
    out.push_back({sources.Of(bare.Path),
                   fmt::format("{} is {}: a number without unit counts as nanoseconds; did you "
                               "mean {}s?",
                               bare.Path, bare.Number, bare.Number)});
  }
}

void AddRefused(const std::vector<entry::RefusedDuration>& refused, const Sources& sources,
                std::vector<Finding>& out) {
  for (const entry::RefusedDuration& duration : refused) {
    out.push_back(
        {sources.Of(duration.Key), fmt::format("{}: the service ends at start (\"{}\")",
                                               duration.Error, entry::kDurationOutOfRange)});
  }
}

// The periodic intervals and the time-to-live the service refuses, the measurement files'
// frequencies apart (CheckEnumerations).
void CheckDurations(const config::Config& cfg, const Sources& sources, std::vector<Finding>& out) {
  AddRefused(entry::RefusedChainMonitoringDurations(cfg), sources, out);
  AddRefused(entry::RefusedStateDurations(cfg), sources, out);
  AddRefused(entry::RefusedRollingStockInformationDurations(cfg), sources, out);
}

// A finding for the enumeration directory when it is none: every file below it would be
// missing. The service resolves a relative path against its own working directory.
std::optional<Finding> CheckEnumerationDirectory(const std::string& directory,
                                                 const Sources& sources) {
  if (directory.empty()) return std::nullopt;  // the working directory
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(directory, ec);
  if (std::filesystem::is_directory(status)) return std::nullopt;
  std::string message =
      fmt::format("{} \"{}\" is not a directory ({})", kEnumerationDirectoryKey, directory,
                  ec ? ec.message() : std::make_error_code(std::errc::not_a_directory).message());
  if (std::filesystem::path(directory).is_relative()) {
    std::error_code cwdError;
    message += fmt::format(
        "; a relative path resolves against the working directory (here {}; / for the systemd "
        "unit)",
        std::filesystem::current_path(cwdError).string());
  }
  message += ": the service ends at start (\"failed to load enumeration files\")";
  return Finding{sources.Of(kEnumerationDirectoryKey), std::move(message)};
}

// The enumeration files as the service loads them, and every field whose type no payload
// builder converts.
void CheckEnumerations(const config::Config& cfg, const Sources& sources,
                       std::vector<Finding>& out) {
  const std::optional<Finding> noDirectory =
      CheckEnumerationDirectory(cfg.Enumerations.BaseDirectory, sources);
  if (noDirectory) out.push_back(*noDirectory);
  enumeration::LoadedEnumerations loaded;
  for (std::string_view type : {enumeration::kMeasurementsType, enumeration::kCountersType}) {
    auto& files = type == enumeration::kCountersType ? loaded.Counters : loaded.Measurements;
    bool configured = false;
    for (const enumeration::File& file : cfg.Enumerations.Files) {
      if (file.PloType != type) continue;
      configured = true;
      if (noDirectory) continue;
      const std::string path = JoinPath(cfg.Enumerations.BaseDirectory, file.Name);
      auto read = enumeration::ReadFile(enumeration::DefaultReader, path);
      if (!read) {
        out.push_back({path, fmt::format("{}: the service ends at start (\"failed to load "
                                         "enumeration files\")",
                                         read.error())});
        continue;
      }
      for (const enumeration::Field& field : read->Fields) {
        if (Error err = enumeration::CheckFieldType(field)) {
          out.push_back({fmt::format("{}:{}", path, field.Line),
                         fmt::format("field '{}' of type '{}': {}", field.Name, field.Type, err)});
        }
      }
      files.push_back(std::move(*read));
    }
    if (!configured) {
      out.push_back({sources.Of("enumerations.files"),
                     fmt::format("no enumeration file of plo_type \"{}\": the service ends at "
                                 "start (\"failed to load enumeration files\")",
                                 type)});
    }
  }
  const entry::EnumerationFiles split = entry::SplitEnumerationFiles(std::move(loaded));
  for (const enumeration::EnumerationV1& file : split.Measurements) {
    auto frequency = entry::FindEnumerationFileFrequency(cfg.Enumerations, file.Header.Identifier);
    if (!frequency) {
      out.push_back({sources.Of("enumerations.files"),
                     fmt::format("{}: the service ends at start (\"Failed to retrieve measurement "
                                 "frequency\")",
                                 frequency.error())});
    } else if (Error err = entry::CheckInterval(*frequency)) {
      AddRefused({{frequency->Key, err}}, sources, out);
    }
  }
}

// The channel-name mapping file; the service starts without it, storing values under the
// names TCMS gives them.
void CheckChannelNameMapping(const config::Config& cfg, std::vector<Finding>& out) {
  const std::string path =
      JoinPath(cfg.ChannelNameMapping.BaseDirectory, cfg.ChannelNameMapping.ChannelNameMappingFile);
  auto content = configloader::ReadFile(path);
  if (!content) {
    out.push_back({path,
                   fmt::format("{}: no channel name is mapped, values are stored under the names "
                               "TCMS gives them",
                               content.error()),
                   false});
    return;
  }
  const Error err = config::ParseChannelNameMappings(*content).Error;
  for (const Error& part : err.Causes()) {
    const int line = part.Place().Line;
    out.push_back({line == 0 ? path : fmt::format("{}:{}", path, line),
                   fmt::format("{} (the element is left out of the mapping)", part), false});
  }
}

}  // namespace

std::vector<Finding> CheckConfiguration(const std::string& path, const configloader::Environ& env) {
  std::vector<Finding> out;
  const std::string rollingStockNumber = CheckTrain(env, out);

  auto content = configloader::ReadFile(path);
  if (!content) {
    out.push_back({path, fmt::format("{}: the service ends at start (\"Cannot load "
                                     "configuration\")",
                                     content.error())});
    return out;
  }
  configloader::KeyLines lines;
  if (auto parsed = configloader::ParseYAML(*content, &lines); !parsed) {
    out.push_back({path, fmt::format("{}: the service ends at start (\"Cannot load "
                                     "configuration\")",
                                     parsed.error())});
    return out;
  }
  // The same layers as the service, with the file's content read once.
  const configloader::FileTree files{{path, *content}};
  const config::CustomEnvToConfigMapping mapping = config::NewCustomEnvToConfigMapping();
  auto tree =
      configloader::LoadTree(entry::kServiceName, &files, std::span(&path, 1), &mapping, env);
  if (!tree) {
    out.push_back({path, fmt::format("{}: the service ends at start (\"Cannot load "
                                     "configuration\")",
                                     tree.error())});
    return out;
  }
  const Sources sources(path, std::move(lines),
                        configloader::VariableSettings(entry::kServiceName, &mapping, env));

  for (const configloader::UnknownKey& unknown :
       configloader::FindUnknownKeys<config::Config>(*tree)) {
    std::string message = fmt::format("unknown key \"{}\" is ignored", unknown.Path);
    if (!unknown.Suggestion.empty()) {
      message += fmt::format(", did you mean \"{}\"?", unknown.Suggestion);
    }
    out.push_back({sources.Of(unknown.Path), std::move(message), false});
  }
  CheckBareDurations(*tree, sources, out);

  config::Config cfg = config::NewConfig();
  std::vector<Error> errors;
  configloader::DecodeValue(*tree, cfg, "", errors);
  for (const Error& err : errors) {
    out.push_back(
        {sources.Of(err.Place().Key),
         fmt::format("{}: the service ends at start (\"Cannot load configuration\")", err)});
  }
  if (!errors.empty()) return out;

  CheckValues(cfg, rollingStockNumber, sources, out);
  CheckDurations(cfg, sources, out);
  CheckEnumerations(cfg, sources, out);
  CheckChannelNameMapping(cfg, out);
  return out;
}

std::string Usage() {
  return fmt::format("{}  -version\n    \tprint the version and build date\n",
                     configloader::ConfigFlagUsage(entry::kServiceName, kProgram));
}

std::string FormatFinding(const Finding& finding) {
  std::string message = finding.Message;
  std::ranges::replace(message, '\n', ' ');
  return fmt::format("{}: {}: {}", finding.Source, finding.Fatal ? "error" : "warning", message);
}

}  // namespace plo::check
