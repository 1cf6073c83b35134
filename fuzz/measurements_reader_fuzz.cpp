// libFuzzer target: a snapshot's measurements read straight from the parsed body must give
// exactly what decoding them into the message and converting gives (the same entries, or the same
// error), for any body, as version 1 and as version 2; the reader may only turn an array down.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/api/testing/snapshot_paths.h"
#include "lib/logging/testing/capture.h"

namespace {

template <typename Message>
void Check(const std::string& body) {
  const plo::api::testing::SnapshotPath plain =
      plo::api::testing::DecodeSnapshot<Message>(body, false);
  plo::api::testing::SnapshotPath withReader =
      plo::api::testing::DecodeSnapshot<Message>(body, true);
  withReader.Read = false;  // which path took the array is free; what it gave is not
  if (!(withReader == plain)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static plo::log::Capture quiet;  // the conversion warns about measurements without a value
  quiet.Clear();
  const std::string body(reinterpret_cast<const char*>(data), size);
  Check<tcms_kova_interface::v2::Measurements>(body);
  Check<tcms_kova_interface::v1::Measurements>(body);
  return 0;
}
