#include "lib/logging/log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "lib/logging/capture.h"

namespace plo::log {

namespace {

std::atomic<bool> gReportCaller{false};

struct CaptureState {
  std::mutex mutex;  // guards entries and active
  bool active = false;
  int savedLevel = 0;
  std::vector<CapturedEntry> entries;
};
CaptureState& Captured() {
  static CaptureState state;
  return state;
}

std::string FieldText(const FieldValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          return std::string(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, const ::plo::Error*>) {
          return x->Message();
        } else {
          return fmt::format("{}", x);
        }
      },
      v);
}

}  // namespace

::plo::Result<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "panic") return Level::Panic;
  if (lower == "fatal") return Level::Fatal;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warning;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return ::plo::Fail(::plo::Error::New(fmt::format("not a valid log level: \"{}\"", text)));
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warning:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  return "unknown";
}

void SetReportCaller(bool on) { gReportCaller.store(on); }

void Entry::Write(Level level, const std::source_location& loc, std::string message) const {
  std::string func = gReportCaller ? loc.function_name() : "";
  std::string file = gReportCaller ? fmt::format("{}:{}", loc.file_name(), loc.line()) : "";
  {
    CaptureState& c = Captured();
    std::lock_guard lock(c.mutex);
    if (c.active) {
      CapturedEntry e{level, message, {}, func, file};
      for (size_t i = 0; i < count_; ++i) {
        e.fields.emplace_back(std::string(fields_[i].key), FieldText(fields_[i].value));
      }
      c.entries.push_back(std::move(e));
    }
  }
  std::string line = fmt::format("level={} msg=\"{}\"", LevelName(level), message);
  for (size_t i = 0; i < count_; ++i) {
    line += fmt::format(" {}=\"{}\"", fields_[i].key, FieldText(fields_[i].value));
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void Entry::ExitFatal() { std::exit(1); }

std::string CapturedEntry::FieldText(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return {};
}

Capture::Capture(Level level) {
  CaptureState& c = Captured();
  std::lock_guard lock(c.mutex);
  c.active = true;
  c.entries.clear();
  c.savedLevel = detail::gLevel.exchange(static_cast<int>(level));
}

Capture::~Capture() {
  CaptureState& c = Captured();
  std::lock_guard lock(c.mutex);
  c.active = false;
  c.entries.clear();
  detail::gLevel.store(c.savedLevel);
}

std::vector<CapturedEntry> Capture::Entries() const {
  CaptureState& c = Captured();
  std::lock_guard lock(c.mutex);
  return c.entries;
}

size_t Capture::Count(std::string_view message) const {
  CaptureState& c = Captured();
  std::lock_guard lock(c.mutex);
  return std::count_if(c.entries.begin(), c.entries.end(),
                       [&](const CapturedEntry& e) { return e.message == message; });
}

void Capture::Clear() {
  CaptureState& c = Captured();
  std::lock_guard lock(c.mutex);
  c.entries.clear();
}

}  // namespace plo::log
