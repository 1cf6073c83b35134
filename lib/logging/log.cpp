#include "lib/logging/log.h"

#include <spdlog/details/console_globals.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

#include "lib/base/ascii.h"
#include "lib/base/mutex.h"
#include "lib/logging/format.h"
#include "lib/logging/logger.h"

namespace plo::log {

namespace {

constexpr int kFatalExitStatus = 1;
constexpr size_t kFormCount = 3;

std::atomic<bool> gReportCaller{false};

// Our lines are complete when they reach a sink: the sink writes the payload as it is.
class PayloadFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<PayloadFormatter>();
  }
};

spdlog::level::level_enum SpdlogLevel(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
      return spdlog::level::critical;
    case Level::Error:
      return spdlog::level::err;
    case Level::Warning:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

std::vector<detail::SinkSpec> WithPayloadFormatters(std::vector<detail::SinkSpec> sinks) {
  for (auto& s : sinks) s.Sink->set_formatter(std::make_unique<PayloadFormatter>());
  return sinks;
}

// The sink set and the observer. One mutex serialises entries: each is written to every sink
// before the next one starts, so all sinks see the same order and no line is interleaved.
class Logger {
 public:
  // Never destroyed: threads and static destructors may log until the process ends.
  static Logger& Instance() {
    static Logger* const kLogger = new Logger();
    return *kLogger;
  }

  void Configure(Level overall, std::vector<detail::SinkSpec> sinks) {
    sinks = WithPayloadFormatters(std::move(sinks));
    MutexLock lock(mutex_);
    sinks_.swap(sinks);
    detail::gLevel.store(static_cast<int>(overall));
  }

  void Dispatch(Level level, const std::source_location& loc, std::string_view message,
                std::span<const Field> fields) {
    MutexLock lock(mutex_);
    detail::Record record{level, std::chrono::system_clock::now(), message, {}, {}, fields};
    if (gReportCaller.load(std::memory_order_relaxed)) {
      func_.clear();
      detail::AppendFunctionName(loc.function_name(), func_);
      file_.clear();
      fmt::format_to(std::back_inserter(file_), "{}:{}", loc.file_name(), loc.line());
      record.Func = func_;
      record.File = file_;
    }
    if (observer_ != nullptr) observer_->Observe(record);
    // Fatal entries are written even when the overall level is more severe (Panic).
    const bool enabled = Enabled(level);
    const bool alwaysOnConsole = level <= Level::Fatal;
    std::array<bool, kFormCount> formatted{};
    for (const auto& s : sinks_) {
      const bool taken = enabled && level <= s.Level;
      if (!taken && !(alwaysOnConsole && s.Console)) continue;
      const auto form = static_cast<size_t>(s.Form);
      std::string& line = lines_[form];
      if (!formatted[form]) {
        line.clear();
        detail::AppendRecord(record, s.Form, line);
        formatted[form] = true;
      }
      try {
        s.Sink->log(spdlog::details::log_msg(record.Time, {}, {}, SpdlogLevel(level),
                                             spdlog::string_view_t(line.data(), line.size())));
      } catch (const std::exception&) {
        // A failing sink loses this line; the other sinks still get it.
      }
    }
  }

  void Flush() {
    MutexLock lock(mutex_);
    for (const auto& s : sinks_) {
      try {
        s.Sink->flush();
      } catch (const std::exception&) {
        // Nothing more can be done for this sink.
      }
    }
  }

  Level SetObserver(detail::Observer* observer, Level overall) {
    MutexLock lock(mutex_);
    observer_ = observer;
    return static_cast<Level>(detail::gLevel.exchange(static_cast<int>(overall)));
  }

 private:
  Logger()
      : sinks_(WithPayloadFormatters(
            {{Level::Info, detail::Form::DefaultText, detail::NewStreamSink(stderr), true}})) {}

  Mutex mutex_;
  std::vector<detail::SinkSpec> sinks_ PLO_GUARDED_BY(mutex_);
  // Scratch space reused by every entry, so that steady logging does not allocate for it.
  std::string func_ PLO_GUARDED_BY(mutex_);
  std::string file_ PLO_GUARDED_BY(mutex_);
  std::array<std::string, kFormCount> lines_ PLO_GUARDED_BY(mutex_);
  detail::Observer* observer_ PLO_GUARDED_BY(mutex_) = nullptr;
};

}  // namespace

::plo::Result<Level> ParseLevel(std::string_view text) {
  const std::string lower = ToLowerASCII(text);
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
  std::array<Field, kMaxFields> fields;
  for (size_t i = 0; i < count_; ++i) fields[i] = slots_[i].field;
  Logger::Instance().Dispatch(level, loc, message, std::span<const Field>(fields.data(), count_));
}

void Entry::ExitFatal() {
  Logger::Instance().Flush();
  std::fflush(nullptr);
  // No static destructors or exit handlers: other threads may still be running.
  std::_Exit(kFatalExitStatus);
}

namespace detail {

void Configure(Level overall, std::vector<SinkSpec> sinks) {
  Logger::Instance().Configure(overall, std::move(sinks));
}

Level SetObserver(Observer* observer, Level overall) {
  return Logger::Instance().SetObserver(observer, overall);
}

std::shared_ptr<spdlog::sinks::sink> NewStreamSink(FILE* stream) {
  return std::make_shared<spdlog::sinks::stdout_sink_base<spdlog::details::console_mutex>>(stream);
}

void ResetLogger(FILE* err) {
  Configure(Level::Info, {{Level::Info, Form::DefaultText, NewStreamSink(err), true}});
  SetReportCaller(false);
}

}  // namespace detail

}  // namespace plo::log
