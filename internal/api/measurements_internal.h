// Validation and conversion of the TCMS measurement snapshots (versions 1 and 2) into the
// intake's Measurements record: internal steps of the API handler (handler.h), apart for their
// tests.
#pragma once

#include <simdjson.h>

#include <vector>

#include "internal/measurements/service.h"
#include "lib/base/error.h"
#include "v1/measurements.pb.h"
#include "v2/measurements.pb.h"

namespace plo::api {

// Validation errors: a message without its header or (for snapshots) its topology.
extern const Error ErrMissingHeader;    // "missing header field"
extern const Error ErrMissingTopology;  // "missing topology field"
// Conversion of a snapshot without header or topology.
extern const Error ErrInvalidMeasurementsRequest;  // "invalid measurements request"

// The failed checks joined, one per line, header first; success when both are present.
Error ValidateMeasurementsV1Request(const tcms_kova_interface::v1::Measurements& request);
Error ValidateMeasurementsV2Request(const tcms_kova_interface::v2::Measurements& request);

// The measurements array of a snapshot read straight into entries, as the conversion below takes
// them from the decoded message, sparing the decoder a message per measurement. Only plain
// measurements are read so: each an object whose keys name fields of its version once, with a
// name, a status and exactly one value, no null, numbers as JSON numbers or (64-bit integers)
// strings of plain digits, in range. For anything else the result is false and entries empty:
// the decoder then reads the array and refuses or converts it as before. The entries refer to
// the parser's texts.
bool ReadMeasurementsV1(simdjson::dom::array array, std::vector<measurements::Entry>& entries);
bool ReadMeasurementsV2(simdjson::dom::array array, std::vector<measurements::Entry>& entries);

// The snapshot as the intake takes it: train-set numbers reduced to their low 15 bits,
// enumerations by name (or decimal number), entries in message order. A measurement without a
// value, or with a kind of value its version does not carry, is left out with a warning. The
// entries are taken from read when given (see ReadMeasurementsV1), otherwise from request. The
// result refers to the texts of request (and of read's parser), which must outlive it.
Result<measurements::Measurements> ToMeasurementsV1(
    const tcms_kova_interface::v1::Measurements& request,
    std::vector<measurements::Entry>* read = nullptr);
Result<measurements::Measurements> ToMeasurementsV2(
    const tcms_kova_interface::v2::Measurements& request,
    std::vector<measurements::Entry>* read = nullptr);

// The steps of one snapshot version, for code written once for both.
template <typename Message>
struct SnapshotSteps;

template <>
struct SnapshotSteps<tcms_kova_interface::v1::Measurements> {
  static constexpr auto kValidate = ValidateMeasurementsV1Request;
  static constexpr auto kRead = ReadMeasurementsV1;
  static constexpr auto kConvert = ToMeasurementsV1;
  static const google::protobuf::FieldDescriptor* MeasurementsField() {
    static const auto* field =
        tcms_kova_interface::v1::Measurements::descriptor()->FindFieldByNumber(
            tcms_kova_interface::v1::Measurements::kMeasurementsFieldNumber);
    return field;
  }
};

template <>
struct SnapshotSteps<tcms_kova_interface::v2::Measurements> {
  static constexpr auto kValidate = ValidateMeasurementsV2Request;
  static constexpr auto kRead = ReadMeasurementsV2;
  static constexpr auto kConvert = ToMeasurementsV2;
  static const google::protobuf::FieldDescriptor* MeasurementsField() {
    static const auto* field =
        tcms_kova_interface::v2::Measurements::descriptor()->FindFieldByNumber(
            tcms_kova_interface::v2::Measurements::kMeasurementsFieldNumber);
    return field;
  }
};

}  // namespace plo::api
