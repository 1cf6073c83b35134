// Environment lookups of the entry: the train's type and rolling-stock number. Found variables
// are remembered for the life of the process; missing ones are looked up again next time.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace plo::entry {

extern const Error ErrNotFound;  // "environment variable not found"

Result<std::string> lookupEnv(std::string_view name);

// KOVA_RSU_TYPE in upper case.
Result<std::string> GetRollingStockRSUType();
// KOVA_RSU_NR, unchanged.
Result<std::string> GetRollingStockNumber();

}  // namespace plo::entry
