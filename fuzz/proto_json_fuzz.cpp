// libFuzzer target: the strict JSON decoder must reject or accept any byte string without
// crashing, hanging or reading out of bounds. Every input is decoded as each TCMS message type, so
// that every field kind of the schemas is reached and the bodies under examples/tcms seed it as
// they are. A body that decodes must come back unchanged through the JSON writer and the decoder.
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/proto/json_decoder.h"
#include "lib/proto/json_writer.h"
#include "v1/ETCS_JRU_message.pb.h"
#include "v1/active_failures.pb.h"
#include "v1/configurations.pb.h"
#include "v1/diagnostic_event.pb.h"
#include "v1/measurements.pb.h"
#include "v1/performance_counters.pb.h"
#include "v2/measurements.pb.h"

namespace {

namespace v1 = tcms_kova_interface::v1;
namespace v2 = tcms_kova_interface::v2;

template <typename M>
void Check(std::string body) {  // a copy: the decoder pads the body it is given
  M message;
  if (plo::proto::DecodeJson(body, message)) return;
  plo::Result<std::string> json = plo::proto::WriteJson(message);
  if (!json) std::abort();
  M again;
  if (plo::proto::DecodeJson(*json, again)) std::abort();
  // NaN counts as equal to NaN here; -0 reads back as 0 (the parser keeps no sign for an
  // integer zero), which compares equal as a number.
  google::protobuf::util::DefaultFieldComparator comparator;
  comparator.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer differencer;
  differencer.set_field_comparator(&comparator);
  if (!differencer.Compare(again, message)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  Check<v2::Measurements>(body);
  Check<v1::Measurements>(body);
  Check<v1::Performance_counters>(body);
  Check<v1::Diagnostics_event>(body);
  Check<v1::Active_failures>(body);
  Check<v1::Train_configuration>(body);
  Check<v1::ETCS_JRU_message>(body);
  return 0;
}
