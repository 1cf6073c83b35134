// libFuzzer entry for the enumeration-file parser: any byte string must give a record or an
// error value, never a crash, a hang or an out-of-bounds read. A decoded record is validated too.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "lib/enumeration/enumeration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
  auto parsed = plo::enumeration::Parse(stream);
  if (parsed) (void)plo::enumeration::Validate(*parsed);
  return 0;
}
