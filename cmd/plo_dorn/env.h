// Environment lookups of the entry: the train's type and rolling-stock number. Found variables
// are remembered for the life of the process; missing ones are looked up again next time.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace plo::entry {

// The service's name: the prefix of its variables (PLO_DORN__...) and the name of its default
// configuration file.
inline constexpr std::string_view kServiceName = "plo_dorn";

// The variables that name the train.
inline constexpr std::string_view kRSUTypeVariable = "KOVA_RSU_TYPE";
inline constexpr std::string_view kRSUNumberVariable = "KOVA_RSU_NR";

// The train types the service runs on; on any other it ends at once with status 0.
inline constexpr std::array<std::string_view, 4> kSupportedTrainTypes{"DORN", "DORNX1", "DORNX2",
                                                                      "DORNX3"};

extern const Error ErrNotFound;  // "environment variable not found"

Result<std::string> LookupEnv(std::string_view name);

// KOVA_RSU_TYPE in upper case.
Result<std::string> GetRollingStockRSUType();
// KOVA_RSU_NR, unchanged, when it passes CheckRollingStockNumber.
Result<std::string> GetRollingStockNumber();

// A rolling-stock number is decimal digits, at most 65535: it names the train's shore topics and
// is sent as the 16-bit "designation" of every shore message. An empty or malformed number
// counts as a missing one: the error wraps ErrNotFound and names the variable and its value.
Error CheckRollingStockNumber(std::string_view number);

}  // namespace plo::entry
