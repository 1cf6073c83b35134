/*
 * Reads environment variables through a process-wide cache behind a mutex, and derives the train
 * type and a checked rolling-stock number from them.
 */
#include "cmd/plo_dorn/env.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <system_error>

#include "lib/base/ascii.h"
#include "lib/base/mutex.h"

namespace plo::entry {

const Error ErrNotFound = Error::New("environment variable not found");

namespace {
Mutex gCacheMutex;
// `std::less<>` lets `find` take the `string_view` without first building a string.
std::map<std::string, std::string, std::less<>> gCache PLO_GUARDED_BY(gCacheMutex);
}  // namespace

Result<std::string> LookupEnv(std::string_view name) {
  MutexLock lock(gCacheMutex);
  // A cached value is returned even after the environment has changed.
  if (auto it = gCache.find(name); it != gCache.end()) return it->second;
  std::string key(name);
  const char* value = std::getenv(key.c_str());
  // A missing variable is not cached, so it is read again on the next call.
  if (value == nullptr) return Fail(ErrNotFound);
  return gCache.emplace(std::move(key), value).first->second;
}

Result<std::string> GetRollingStockRSUType() {
  auto type = LookupEnv(kRSUTypeVariable);
  if (!type) return type;
  return ToUpperASCII(*type);
}

Result<std::string> GetRollingStockNumber() {
  auto number = LookupEnv(kRSUNumberVariable);
  if (!number) return number;
  if (Error err = CheckRollingStockNumber(*number)) return Fail(err);
  return number;
}

Error CheckRollingStockNumber(std::string_view number) {
  // Parsing into a 16-bit value makes `from_chars` fail on anything above 65535, such as "65536".
  uint16_t designation = 0;
  const char* end = number.data() + number.size();
  // The digit check rejects signs, spaces and points; an empty string is rejected before it.
  if (!number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos &&
      std::from_chars(number.data(), end, designation).ec == std::errc()) {
    return {};
  }
  // Wrapping `ErrNotFound` makes a bad number count as a missing one.
  return Error::Wrapping(
      fmt::format("{} is \"{}\", not a rolling-stock number (decimal, 0 to {}): "
                  "counted as not set",
                  kRSUNumberVariable, number, std::numeric_limits<uint16_t>::max()),
      {ErrNotFound});
}

}  // namespace plo::entry
