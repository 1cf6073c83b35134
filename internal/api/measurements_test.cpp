#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/api/measurements_internal.h"
#include "lib/base/testing/error_matchers.h"
#include "lib/logging/capture.h"
#include "lib/proto/json_decoder.h"

namespace plo::api {
namespace {

namespace v1 = tcms_kova_interface::v1;
namespace v2 = tcms_kova_interface::v2;
using measurements::EntryValue;
using measurements::EntryValueType;

constexpr std::string_view kHeader =
    R"("header":{"DateAndTime":"2024-03-05T08:09:10Z","SequenceNumber":7})";
constexpr std::string_view kTopology = R"("topology":{"TrainSetNumberTrainSet1":2417})";

template <typename Message>
Message Decode(std::string json) {
  Message message;
  Error err = proto::DecodeJson(json, message);
  EXPECT_OK(err);
  return message;
}

TEST(ValidateMeasurementsTest, JoinsTheMissingPartsHeaderFirst) {
  struct Case {
    std::string json;
    std::string error;  // empty: valid
  };
  const std::vector<Case> cases = {
      {fmt::format("{{{},{}}}", kHeader, kTopology), ""},
      {fmt::format("{{{}}}", kTopology), "missing header field"},
      {fmt::format("{{{}}}", kHeader), "missing topology field"},
      {"{}", "missing header field\nmissing topology field"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validateMeasurementsV1Request(Decode<v1::Measurements>(c.json)).Message(), c.error)
        << c.json;
    EXPECT_EQ(validateMeasurementsV2Request(Decode<v2::Measurements>(c.json)).Message(), c.error)
        << c.json;
  }
  Error both = validateMeasurementsV2Request(v2::Measurements());
  EXPECT_THAT(both, IsError(errMissingHeader));
  EXPECT_THAT(both, IsError(errMissingTopology));
}

TEST(ToMeasurementsTest, FailsWithoutHeaderOrTopology) {
  for (const std::string& json :
       {fmt::format("{{{}}}", kHeader), fmt::format("{{{}}}", kTopology)}) {
    auto got1 = toMeasurementsV1(Decode<v1::Measurements>(json));
    ASSERT_FALSE(got1);
    EXPECT_EQ(got1.error(), errInvalidMeasurementsRequest);
    auto got2 = toMeasurementsV2(Decode<v2::Measurements>(json));
    ASSERT_FALSE(got2);
    EXPECT_EQ(got2.error(), errInvalidMeasurementsRequest);
  }
  EXPECT_EQ(errInvalidMeasurementsRequest.Message(), "invalid measurements request");
}

TEST(ToMeasurementsTest, CopiesTheSnapshotFieldsAndKeepsTheLow15BitsOfTrainSetNumbers) {
  const auto message = Decode<v2::Measurements>(R"({
    "header":{"DateAndTime":"2024-03-05T08:09:10Z","SequenceNumber":7,"BerichtID":"x"},
    "modelVersion":2,
    "Destination":"Utrecht Centraal",
    "DestinationStatus":"Busy_in_opzending",
    "OperationalMode":99,
    "topology":{"TrainSetNumberTrainSet1":32769,"OrientationTrainset1":32769,
                "TrainSetNumberTrainSet2":2417,"OrientationTrainset2":2,
                "TrainSetNumberTrainSet3":4294967295,"OrientationTrainset3":3}})");
  auto got = toMeasurementsV2(message);
  ASSERT_OK(got);
  EXPECT_EQ(got->DateAndTime, "2024-03-05T08:09:10Z");
  EXPECT_EQ(got->Destination, "Utrecht Centraal");
  EXPECT_EQ(got->DestinationStatus, "Busy_in_opzending");
  EXPECT_EQ(got->OperationalMode, "99");  // a number the enumeration does not name
  EXPECT_EQ(got->TrainSetNumber1, 1u);
  EXPECT_EQ(got->OrientationTrainset1, 32769u);  // orientations are passed unchanged
  EXPECT_EQ(got->TrainSetNumber2, 2417u);
  EXPECT_EQ(got->OrientationTrainset2, 2u);
  EXPECT_EQ(got->TrainSetNumber3, 0x7FFFu);
  EXPECT_EQ(got->OrientationTrainset3, 3u);
  EXPECT_TRUE(got->Entries.empty());

  const auto unset = toMeasurementsV1(
      Decode<v1::Measurements>(fmt::format("{{{},{}}}", kHeader, R"("topology":{})")));
  ASSERT_OK(unset);
  EXPECT_EQ(unset->OperationalMode, "No_mode");
  EXPECT_EQ(unset->DestinationStatus, "Idle_niet_in_opzending");
}

struct WantEntry {
  std::string name;
  EntryValue value;
  bool status;
};

void ExpectEntries(const std::vector<measurements::Entry>& got,
                   const std::vector<WantEntry>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Name, want[i].name) << i;
    EXPECT_EQ(got[i].Value, want[i].value) << i;
    EXPECT_EQ(got[i].Status, want[i].status) << i;
  }
}

TEST(ToMeasurementsTest, V2EntriesOfEveryKindInOrderSkippingThoseWithoutValue) {
  const auto message = Decode<v2::Measurements>(fmt::format(R"({{{},{},"measurements":[
    {{"Name":"A","AnalogValue":1.5,"Status":true}},
    {{"Name":"NONE","Status":true}},
    {{"Name":"D","DigitalValue":false,"Status":true}},
    {{"Name":"S","StringValue":"Amsterdam","Status":false}},
    {{"Name":"U","UnsignedValue":"18446744073709551615","Status":true}},
    {{"Name":"I","SignedValue":-5}},
    {{"Name":"","DigitalValue":true}}]}})",
                                                            kHeader, kTopology));
  log::Capture capture;
  auto got = toMeasurementsV2(message);
  ASSERT_OK(got);
  ExpectEntries(got->Entries, {
                                  {"A", 1.5f, true},
                                  {"D", false, true},
                                  {"S", std::string_view("Amsterdam"), false},
                                  {"U", uint64_t{18446744073709551615u}, true},
                                  {"I", int64_t{-5}, false},
                                  {"", true, false},  // the intake reports the missing name
                              });
  EXPECT_EQ(got->Entries[4].ValueType(), EntryValueType::SignedValue);
  ASSERT_EQ(capture.Entries().size(), 1u);
  EXPECT_EQ(capture.Entries()[0].level, log::Level::Warning);
  EXPECT_EQ(capture.Entries()[0].message, "v2 measurement 'NONE' had no value, not storing it");
}

TEST(ToMeasurementsTest, V1EntriesAreAnalogOrDigital) {
  const auto message = Decode<v1::Measurements>(fmt::format(R"({{{},{},"measurements":[
    {{"Name":"A","AnalogValue":-0.25,"Status":true}},
    {{"Name":"NONE"}},
    {{"Name":"D","DigitalValue":true}}]}})",
                                                            kHeader, kTopology));
  log::Capture capture;
  auto got = toMeasurementsV1(message);
  ASSERT_OK(got);
  ExpectEntries(got->Entries, {{"A", -0.25f, true}, {"D", true, false}});
  EXPECT_EQ(capture.Count("v1 measurement 'NONE' had no value, not storing it"), 1u);
}

TEST(ToMeasurementsTest, EntriesReferToTheMessageWithoutCopying) {
  const auto message = Decode<v2::Measurements>(fmt::format(
      R"({{{},{},"measurements":[{{"Name":"S","StringValue":"text"}}]}})", kHeader, kTopology));
  auto got = toMeasurementsV2(message);
  ASSERT_OK(got);
  EXPECT_EQ(got->Entries[0].Name.data(), message.measurements(0).name().data());
  EXPECT_EQ(std::get<std::string_view>(got->Entries[0].Value).data(),
            message.measurements(0).string_value().data());
  EXPECT_EQ(got->DateAndTime.data(), message.header().date_and_time().data());
}

}  // namespace
}  // namespace plo::api
