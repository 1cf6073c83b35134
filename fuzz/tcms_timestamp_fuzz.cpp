// libFuzzer entry for the TCMS timestamp parser: any text gives a moment or an error value, and a
// moment's offset is the whole number of hours that was written.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/tcms/timestamp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed =
      plo::tcms::ParseTimestamp(std::string_view(reinterpret_cast<const char*>(data), size));
  if (parsed && parsed->Offset % std::chrono::hours(1) != std::chrono::minutes(0)) {
    __builtin_trap();
  }
  return 0;
}
