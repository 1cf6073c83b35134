/*
 * Records log entries in structured form for tests: the constructor installs the capture as
 * observer with its level, Observe turns each record into owned strings, and the destructor
 * removes the observer and restores the earlier level. Entries are appended and read under one
 * mutex.
 */
#include "lib/logging/testing/capture.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <variant>

namespace plo::log {
namespace {

// Strings as they are, bools as true or false, errors as their message, anything else by fmt, e.g.
// 42 gives "42".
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

std::string CapturedEntry::FieldText(std::string_view key) const {
  for (const auto& [k, v] : Fields) {
    // With a repeated key the first wins; an absent key gives empty, as an empty value would.
    if (k == key) return v;
  }
  return {};
}

// Installed once every member is in place: entries of other threads may arrive at once.
Capture::Capture(Level level) { previousLevel_ = detail::SetObserver(this, level); }

Capture::~Capture() { detail::SetObserver(nullptr, previousLevel_); }

std::vector<CapturedEntry> Capture::Entries() const {
  MutexLock lock(mutex_);
  return entries_;
}

size_t Capture::Count(std::string_view message) const {
  MutexLock lock(mutex_);
  return static_cast<size_t>(
      std::count_if(entries_.begin(), entries_.end(),
                    [&](const CapturedEntry& e) { return e.Message == message; }));
}

void Capture::Clear() {
  MutexLock lock(mutex_);
  entries_.clear();
}

void Capture::Observe(const detail::Record& record) {
  CapturedEntry e{record.Level,
                  std::string(record.Message),
                  {},
                  std::string(record.Func),
                  std::string(record.File)};
  for (const Field& f : record.Fields)
    e.Fields.emplace_back(std::string(f.Key), FieldText(f.Value));
  // The entry is built before locking, so the lock covers only the append.
  MutexLock lock(mutex_);
  entries_.push_back(std::move(e));
}

}  // namespace plo::log
