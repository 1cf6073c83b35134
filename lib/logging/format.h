// The written forms of a log entry: the JSON form, the text form (key=value pairs) and the
// default text form used before the logger is configured. Internal to the logging library;
// pure functions, safe to call from any thread.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "lib/logging/log.h"

namespace plo::log::detail {

enum class Form {
  DefaultText,  // text with the time in whole seconds
  Text,         // text with the time in milliseconds
  JSON,
};

// One entry as the sinks see it. The views refer to the caller's data for the duration of
// the formatting call.
struct Record {
  log::Level Level = log::Level::Info;
  std::chrono::system_clock::time_point Time;
  std::string_view Message;
  std::string_view Func;  // empty when caller reporting is off
  std::string_view File;  // "path:line", empty when caller reporting is off
  // Fields as given; a key given twice keeps its last value.
  std::span<const Field> Fields;
};

// Appends the entry as one line in the given form, ending in '\n'.
void AppendRecord(const Record& record, Form form, std::string& out);

// Appends the qualified name of the function from std::source_location::function_name(),
// without return type, parameter lists or template bindings
// ("void plo::runner::PeriodicTask::Start(plo::Context)" gives plo::runner::PeriodicTask::Start).
void AppendFunctionName(std::string_view prettyName, std::string& out);

}  // namespace plo::log::detail
