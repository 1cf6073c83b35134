// libFuzzer entry for Base64 as JSON bytes fields carry it: any text decodes or is refused, never
// a crash; what decodes encodes back to bytes that decode the same, and any bytes survive an
// encode and decode unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/proto/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto decoded = plo::proto::DecodeBase64(input)) {
    auto again = plo::proto::DecodeBase64(plo::proto::EncodeBase64(*decoded));
    if (!again || *again != *decoded) __builtin_trap();
  }
  auto round = plo::proto::DecodeBase64(plo::proto::EncodeBase64(input));
  if (!round || *round != input) __builtin_trap();
  return 0;
}
