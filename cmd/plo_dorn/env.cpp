#include "cmd/plo_dorn/env.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "lib/base/ascii.h"

namespace plo::entry {

const Error ErrNotFound = Error::New("environment variable not found");

namespace {
std::mutex gCacheMutex;
std::map<std::string, std::string, std::less<>> gCache;  // guarded by gCacheMutex
}  // namespace

Result<std::string> lookupEnv(std::string_view name) {
  std::lock_guard lock(gCacheMutex);
  if (auto it = gCache.find(name); it != gCache.end()) return it->second;
  std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return Fail(ErrNotFound);
  return gCache.emplace(std::move(key), value).first->second;
}

Result<std::string> GetRollingStockRSUType() {
  auto type = lookupEnv(kRSUTypeVariable);
  if (!type) return type;
  return ToUpperASCII(*type);
}

Result<std::string> GetRollingStockNumber() { return lookupEnv(kRSUNumberVariable); }

}  // namespace plo::entry
