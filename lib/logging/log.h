// The process-wide leveled, structured logger. Every entry carries its calling function
// ("func") and source position ("file") and typed fields; a disabled level costs one
// comparison: nothing is formatted, copied or allocated for it.
//
//   log::Info("HTTP interface starting on {}", address);
//   log::With("package", "qzamqp").WithError(err).Warn("failed to send {}", name);
//   log::Fatal("Cannot load configuration");  // writes, then ends the process with status 1
#pragma once

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "lib/base/error.h"

namespace plo::log {

// Most severe first; a sink at level N takes entries of levels 0..N.
enum class Level : int {
  Panic = 0,
  Fatal = 1,
  Error = 2,
  Warning = 3,
  Info = 4,
  Debug = 5,
  Trace = 6
};

// Accepts the configuration names ("panic", "fatal", "error", "warn", "warning", "info", "debug",
// "trace") without regard to case.
::plo::Result<Level> ParseLevel(std::string_view text);
// The name written in output: panic, fatal, error, warning, info, debug, trace.
std::string_view LevelName(Level level);

namespace detail {
// The overall level: entries less severe than it are dropped before any sink sees them.
inline std::atomic<int> gLevel{static_cast<int>(Level::Info)};
}  // namespace detail

inline bool Enabled(Level level) {
  return static_cast<int>(level) <= detail::gLevel.load(std::memory_order_relaxed);
}

// A typed field value. It refers to the caller's data, which lives until the end of the full
// expression that logs it; the logger copies what it keeps.
using FieldValue =
    std::variant<std::string_view, int64_t, uint64_t, double, bool, const ::plo::Error*>;

struct Field {
  std::string_view Key;
  FieldValue Value;
};
// Entry keeps fields in raw slots and never destroys them.
static_assert(std::is_trivially_copyable_v<Field> && std::is_trivially_destructible_v<Field>);

template <typename T>
FieldValue ToFieldValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<uint64_t>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_same_v<T, ::plo::Error>) {
    return &v;
  } else {
    return std::string_view(v);
  }
}

// A format string together with the position of the call that wrote it.
template <typename... Args>
struct FormatAt {
  template <typename S>
  consteval FormatAt(const S& s, std::source_location loc = std::source_location::current())
      : Format(s), Location(loc) {}
  fmt::format_string<Args...> Format;
  std::source_location Location;
};

// An entry under construction: up to kMaxFields fields (later ones are dropped), held by
// value, no allocation. Building one costs a few stores: unused field slots stay uninitialised
// and a copy copies only the fields set.
class Entry {
 public:
  static constexpr size_t kMaxFields = 8;

  Entry() {}
  Entry(const Entry& other) { *this = other; }
  Entry& operator=(const Entry& other) {
    count_ = other.count_;
    for (size_t i = 0; i < count_; ++i) std::construct_at(&slots_[i].field, other.slots_[i].field);
    return *this;
  }

  // On a named entry: a new entry with the field added; the named one is unchanged.
  template <typename T>
  Entry With(std::string_view key, const T& value) const& {
    Entry e = *this;
    e.Add(key, ToFieldValue(value));
    return e;
  }
  // On a temporary (log::With("a", 1).With("b", 2).Info(...)): adds the field in place, so a
  // chain copies nothing. The result refers to the temporary: use it within the same full
  // expression, or store it by value (auto e = ...), never by reference.
  template <typename T>
  Entry&& With(std::string_view key, const T& value) && {
    Add(key, ToFieldValue(value));
    return std::move(*this);
  }
  // Attaches the error under "error" (nothing for a success value).
  Entry WithError(const ::plo::Error& err) const& { return err ? With("error", err) : *this; }
  Entry&& WithError(const ::plo::Error& err) && {
    if (err) Add("error", ToFieldValue(err));
    return std::move(*this);
  }

  template <typename... Args>
  void Log(Level level, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    if (!Enabled(level)) return;
    Write(level, f.Location, fmt::vformat(f.Format, fmt::make_format_args(args...)));
  }
  template <typename... Args>
  void Trace(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    Log<Args...>(Level::Trace, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debug(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    Log<Args...>(Level::Debug, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Info(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    Log<Args...>(Level::Info, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warn(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    Log<Args...>(Level::Warning, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Error(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    Log<Args...>(Level::Error, f, std::forward<Args>(args)...);
  }
  // Writes the entry (to the console whatever the levels, to other sinks as their levels say)
  // and ends the process with status 1.
  template <typename... Args>
  [[noreturn]] void Fatal(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    Write(Level::Fatal, f.Location, fmt::vformat(f.Format, fmt::make_format_args(args...)));
    ExitFatal();
  }

 private:
  void Add(std::string_view key, FieldValue value) {
    if (count_ < kMaxFields) std::construct_at(&slots_[count_++].field, key, value);
  }
  void Write(Level level, const std::source_location& loc, std::string message) const;
  [[noreturn]] static void ExitFatal();

  // Field is trivially copyable and destructible; a slot holds a Field only below count_.
  union Slot {
    Slot() {}
    Field field;
  };
  std::array<Slot, kMaxFields> slots_;
  size_t count_ = 0;
};

template <typename T>
Entry With(std::string_view key, const T& value) {
  return Entry{}.With(key, value);
}
inline Entry WithError(const ::plo::Error& err) { return Entry{}.WithError(err); }

template <typename... Args>
void Trace(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Entry{}.Log<Args...>(Level::Trace, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Debug(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Entry{}.Log<Args...>(Level::Debug, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Info(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Entry{}.Log<Args...>(Level::Info, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Warn(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Entry{}.Log<Args...>(Level::Warning, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Error(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Entry{}.Log<Args...>(Level::Error, f, std::forward<Args>(args)...);
}
template <typename... Args>
[[noreturn]] void Fatal(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Entry{}.Fatal<Args...>(f, std::forward<Args>(args)...);
}

// Switches "func" and "file" on for every later entry (off until then).
void SetReportCaller(bool on);

// The lines the log files lost since the process started (a full disk, a file that cannot be
// opened); standard output and standard error are not counted.
uint64_t FailedWrites();

}  // namespace plo::log
