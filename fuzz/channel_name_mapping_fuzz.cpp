// libFuzzer entry for the channel-name mapping file: any bytes must give the decodable elements
// and an error value for the rest, never a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [mappings, err] = plo::config::ParseChannelNameMappings(
      std::string_view(reinterpret_cast<const char*>(data), size));
  (void)mappings;
  err.IgnoreError();  // every outcome but a crash is acceptable here
  return 0;
}
