// libFuzzer entry for the enumeration-file parser: any byte string must give a record or an
// error value, never a crash, a hang or an out-of-bounds read. A decoded record is validated and
// turned into a payload list too, so the decoded shapes are exercised end to end.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "lib/enumeration/enumeration.h"
#include "lib/enumeration/payload.h"
#include "lib/logging/testing/capture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The conversion's log lines would only slow the run down: let panics through, nothing else.
  static const plo::log::Capture kQuiet(plo::log::Level::Panic);
  std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
  auto parsed = plo::enumeration::Parse(stream);
  if (!parsed) return 0;
  (void)plo::enumeration::Validate(*parsed);
  // Every field gets its own name as its text value.
  auto list = plo::enumeration::MakeEnumerationListWithRetriever(
      [](const plo::enumeration::Field& field) -> plo::Result<plo::amqp::Value> {
        return plo::amqp::Value(field.Name);
      },
      *parsed);
  if (list.Values.size() != parsed->Fields.size()) __builtin_trap();
  return 0;
}
