#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/api/measurements_internal.h"
#include "lib/logging/log.h"
#include "lib/proto/enums.h"

namespace plo::api {

namespace v1 = tcms_kova_interface::v1;
namespace v2 = tcms_kova_interface::v2;

namespace {

// TCMS puts flags above the train-set number; only the low 15 bits are the number.
constexpr uint32_t kTrainSetNumberMask = 0x7FFF;

// The kinds of value each version carries; nullopt for any other kind.
std::optional<measurements::EntryValue> ValueOf(const v1::Measurement& item) {
  switch (item.value_case()) {
    case v1::Measurement::kAnalogValue:
      return item.analog_value();
    case v1::Measurement::kDigitalValue:
      return item.digital_value();
    default:
      return std::nullopt;
  }
}

std::optional<measurements::EntryValue> ValueOf(const v2::Measurement& item) {
  switch (item.value_case()) {
    case v2::Measurement::kAnalogValue:
      return item.analog_value();
    case v2::Measurement::kDigitalValue:
      return item.digital_value();
    case v2::Measurement::kStringValue:
      return std::string_view(item.string_value());
    case v2::Measurement::kUnsignedValue:
      return uint64_t{item.unsigned_value()};
    case v2::Measurement::kSignedValue:
      return int64_t{item.signed_value()};
    default:
      return std::nullopt;
  }
}

template <typename Request>
Error validateHeaderAndTopology(const Request& request) {
  std::vector<Error> errors;
  if (!request.has_header()) errors.push_back(errMissingHeader);
  if (!request.has_topology()) errors.push_back(errMissingTopology);
  return Error::Join(std::move(errors));
}

template <typename Request>
Result<measurements::Measurements> toMeasurements(const Request& request) {
  constexpr bool kV1 = std::is_same_v<Request, v1::Measurements>;
  if (!request.has_header() || !request.has_topology()) return Fail(errInvalidMeasurementsRequest);
  const auto& topology = request.topology();
  measurements::Measurements out;
  out.DateAndTime = request.header().date_and_time();
  out.Destination = request.destination();
  out.DestinationStatus = proto::EnumName(request.destination_status());
  out.OperationalMode = proto::EnumName(request.operational_mode());
  out.TrainSetNumber1 = topology.trainsetnumber_trainset_1() & kTrainSetNumberMask;
  out.OrientationTrainset1 = topology.orientation_trainset_1();
  out.TrainSetNumber2 = topology.trainsetnumber_trainset_2() & kTrainSetNumberMask;
  out.OrientationTrainset2 = topology.orientation_trainset_2();
  out.TrainSetNumber3 = topology.trainsetnumber_trainset_3() & kTrainSetNumberMask;
  out.OrientationTrainset3 = topology.orientation_trainset_3();
  out.Entries.reserve(request.measurements_size());
  for (const auto& item : request.measurements()) {
    if (item.value_case() == std::decay_t<decltype(item)>::VALUE_NOT_SET) {
      if constexpr (kV1) {
        log::Warn("v1 measurement '{}' had no value, not storing it", item.name());
      } else {
        log::Warn("v2 measurement '{}' had no value, not storing it", item.name());
      }
      continue;
    }
    std::optional<measurements::EntryValue> value = ValueOf(item);
    if (!value) {
      if constexpr (kV1) {
        log::Warn("v1 measurement '{}' was niether digital or analog, not storing it", item.name());
      } else {
        log::Warn("v2 measurement '{}' was niether digital/analog or string, not storing it",
                  item.name());
      }
      continue;
    }
    out.Entries.push_back({item.name(), *value, item.status()});
  }
  return out;
}

}  // namespace

const Error errMissingHeader = Error::New("missing header field");
const Error errMissingTopology = Error::New("missing topology field");
const Error errInvalidMeasurementsRequest = Error::New("invalid measurements request");

Error validateMeasurementsV1Request(const v1::Measurements& request) {
  return validateHeaderAndTopology(request);
}

Error validateMeasurementsV2Request(const v2::Measurements& request) {
  return validateHeaderAndTopology(request);
}

Result<measurements::Measurements> toMeasurementsV1(const v1::Measurements& request) {
  return toMeasurements(request);
}

Result<measurements::Measurements> toMeasurementsV2(const v2::Measurements& request) {
  return toMeasurements(request);
}

}  // namespace plo::api
