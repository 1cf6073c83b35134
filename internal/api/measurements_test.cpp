/*
 * Tests for checking and converting version 1 and 2 snapshots into the intake's Measurements, and
 * for reading measurements straight from the parsed body. Bodies are built with fmt::format from
 * the kHeader and kTopology fragments, where doubled braces are literal braces. Decode turns them
 * into messages through the same proto decoder the handler uses. Conversion warnings are checked
 * through a log::Capture, which has to exist before the conversion runs. The reader tests run
 * every body down both paths through testing::DecodeSnapshot and require the same error text and
 * the same entries.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/api/measurements_internal.h"
#include "internal/api/testing/snapshot_paths.h"
#include "lib/base/testing/error_matchers.h"
#include "lib/logging/testing/capture.h"
#include "lib/proto/json_decoder.h"

namespace plo::api {
namespace {

namespace v1 = tcms_kova_interface::v1;
namespace v2 = tcms_kova_interface::v2;
using measurements::EntryValue;
using measurements::EntryValueType;

// Key and value without the enclosing braces, so a case can splice it beside other fields inside
// one object.
constexpr std::string_view kHeader =
    R"("header":{"DateAndTime":"2024-03-05T08:09:10Z","SequenceNumber":7})";
// 2417 fits in 15 bits, so a conversion keeps it unchanged.
constexpr std::string_view kTopology = R"("topology":{"TrainSetNumberTrainSet1":2417})";

// A decode failure is recorded as a non-fatal failure and the possibly partial message is still
// returned, so the rest of the case still runs.
template <typename Message>
Message Decode(std::string json) {
  Message message;
  Error err = proto::DecodeJson(json, message);
  EXPECT_OK(err);
  return message;
}

// Both versions must give the same text for each case: each missing part adds its own message, and
// when both are missing they are joined by a newline with the header first.
TEST(ValidateMeasurementsTest, JoinsTheMissingPartsHeaderFirst) {
  struct Case {
    std::string json;
    std::string error;  // empty: valid
  };
  // An empty expected text means validation succeeds, because a success Error has an empty
  // Message.
  const std::vector<Case> cases = {
      {fmt::format("{{{},{}}}", kHeader, kTopology), ""},
      {fmt::format("{{{}}}", kTopology), "missing header field"},
      {fmt::format("{{{}}}", kHeader), "missing topology field"},
      {"{}", "missing header field\nmissing topology field"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidateMeasurementsV1Request(Decode<v1::Measurements>(c.json)).Message(), c.error)
        << c.json;
    EXPECT_EQ(ValidateMeasurementsV2Request(Decode<v2::Measurements>(c.json)).Message(), c.error)
        << c.json;
  }
  // A default message lacks both parts, and the joined error must still match each sentinel on its
  // own.
  Error both = ValidateMeasurementsV2Request(v2::Measurements());
  EXPECT_THAT(both, IsError(ErrMissingHeader));
  EXPECT_THAT(both, IsError(ErrMissingTopology));
}

// Either part alone is not enough: conversion needs both, in both versions, and fails with the
// single sentinel rather than the validation texts.
TEST(ToMeasurementsTest, FailsWithoutHeaderOrTopology) {
  for (const std::string& json :
       {fmt::format("{{{}}}", kHeader), fmt::format("{{{}}}", kTopology)}) {
    auto got1 = ToMeasurementsV1(Decode<v1::Measurements>(json));
    ASSERT_FALSE(got1);
    EXPECT_EQ(got1.error(), ErrInvalidMeasurementsRequest);
    auto got2 = ToMeasurementsV2(Decode<v2::Measurements>(json));
    ASSERT_FALSE(got2);
    EXPECT_EQ(got2.error(), ErrInvalidMeasurementsRequest);
  }
  EXPECT_EQ(ErrInvalidMeasurementsRequest.Message(), "invalid measurements request");
}

// Low 15 bits: 32769 is 0x8001, giving 1; 4294967295 is 0xFFFFFFFF, giving 0x7FFF; 2417 stays
// 2417. The orientation fields carry the same 32769 but are not reduced.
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
  auto got = ToMeasurementsV2(message);
  ASSERT_OK(got);
  EXPECT_EQ(got->DateAndTime, "2024-03-05T08:09:10Z");
  EXPECT_EQ(got->Destination, "Utrecht Centraal");
  EXPECT_EQ(got->DestinationStatus, "Busy_in_opzending");
  // The OperationalMode enumeration has no name for 99, so the conversion writes its decimal
  // number instead.
  EXPECT_EQ(got->OperationalMode, "99");  // a number the enumeration does not name
  EXPECT_EQ(got->TrainSetNumber1, 1u);
  EXPECT_EQ(got->OrientationTrainset1, 32769u);  // orientations are passed unchanged
  EXPECT_EQ(got->TrainSetNumber2, 2417u);
  EXPECT_EQ(got->OrientationTrainset2, 2u);
  EXPECT_EQ(got->TrainSetNumber3, 0x7FFFu);
  EXPECT_EQ(got->OrientationTrainset3, 3u);
  EXPECT_TRUE(got->Entries.empty());

  // With the enumerations unset, both take their zero value, so the names expected below are those
  // of the zero values.
  const auto unset = ToMeasurementsV1(
      Decode<v1::Measurements>(fmt::format("{{{},{}}}", kHeader, R"("topology":{})")));
  ASSERT_OK(unset);
  EXPECT_EQ(unset->OperationalMode, "No_mode");
  EXPECT_EQ(unset->DestinationStatus, "Idle_niet_in_opzending");
}

// One expected entry; value's alternative also fixes the expected kind, since EntryValue
// comparison includes the active alternative.
struct WantEntry {
  std::string name;
  EntryValue value;
  bool status;
};

// ASSERT_EQ returns from this void helper when the sizes differ, so got[i] is never read out of
// range; each index is streamed into the failure message.
void ExpectEntries(const std::vector<measurements::Entry>& got,
                   const std::vector<WantEntry>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Name, want[i].name) << i;
    EXPECT_EQ(got[i].Value, want[i].value) << i;
    EXPECT_EQ(got[i].Status, want[i].status) << i;
  }
}

// "NONE" has no value and is skipped with a single warning. A missing Status reads as false, an
// empty name is still kept, and the maximum uint64 arrives as a string.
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
  // Created before the conversion so that the warning is captured.
  log::Capture capture;
  auto got = ToMeasurementsV2(message);
  ASSERT_OK(got);
  ExpectEntries(got->Entries, {
                                  {"A", 1.5f, true},
                                  {"D", false, true},
                                  {"S", std::string_view("Amsterdam"), false},
                                  {"U", uint64_t{18446744073709551615u}, true},
                                  {"I", int64_t{-5}, false},
                                  {"", true, false},  // the intake reports the missing name
                              });
  // Index 4 is "I", not "U": skipping "NONE" moves every later entry down by one.
  EXPECT_EQ(got->Entries[4].ValueType(), EntryValueType::SignedValue);
  ASSERT_EQ(capture.Entries().size(), 1u);
  EXPECT_EQ(capture.Entries()[0].Level, log::Level::Warning);
  EXPECT_EQ(capture.Entries()[0].Message, "v2 measurement 'NONE' had no value, not storing it");
}

// Version 1 carries only analog and digital values. An entry without a value is dropped with a
// warning that names version 1.
TEST(ToMeasurementsTest, V1EntriesAreAnalogOrDigital) {
  const auto message = Decode<v1::Measurements>(fmt::format(R"({{{},{},"measurements":[
    {{"Name":"A","AnalogValue":-0.25,"Status":true}},
    {{"Name":"NONE"}},
    {{"Name":"D","DigitalValue":true}}]}})",
                                                            kHeader, kTopology));
  log::Capture capture;
  auto got = ToMeasurementsV1(message);
  ASSERT_OK(got);
  ExpectEntries(got->Entries, {{"A", -0.25f, true}, {"D", true, false}});
  // Counting the exact text checks the version-1 wording and that the warning is given once.
  EXPECT_EQ(capture.Count("v1 measurement 'NONE' had no value, not storing it"), 1u);
}

// Comparing data() pointers shows that the names, string values and date are views into message,
// so message must outlive the converted result.
TEST(ToMeasurementsTest, EntriesReferToTheMessageWithoutCopying) {
  const auto message = Decode<v2::Measurements>(fmt::format(
      R"({{{},{},"measurements":[{{"Name":"S","StringValue":"text"}}]}})", kHeader, kTopology));
  auto got = ToMeasurementsV2(message);
  ASSERT_OK(got);
  EXPECT_EQ(got->Entries[0].Name.data(), message.measurements(0).name().data());
  EXPECT_EQ(std::get<std::string_view>(got->Entries[0].Value).data(),
            message.measurements(0).string_value().data());
  EXPECT_EQ(got->DateAndTime.data(), message.header().date_and_time().data());
}

// Reading the measurements straight from the body must give exactly what decoding them into the
// message and converting gives, or leave them to the decoder: plain arrays are read, anything
// else is left, and either way the result and every error text are the same.
TEST(ReadMeasurementsTest, GivesWhatDecodingGivesOrLeavesTheArrayToTheDecoder) {
  struct Case {
    std::string_view name;
    std::string_view array;
    bool read;  // the reader takes it (both versions where v1 also applies)
    bool v1;    // also run against version 1
  };
  // The read=true cases are plain arrays, including "-0.0" whose sign must survive. The others
  // each break one rule the reader needs: a float as a string, 3.5e38 above float's maximum, an
  // integer in exponent form or with a leading zero, plus sign or fraction, a duplicate key, null,
  // an unknown key, a wrong type or a non-object. v1 is false wherever a case uses a value kind
  // that version 1 does not carry.
  const std::vector<Case> cases = {
      {"every kind", R"([{"Name":"A","AnalogValue":-39.1,"Status":true},
        {"Name":"D","DigitalValue":true,"Status":false},{"Status":true,"Name":"S","StringValue":"x\u00e9\"y"},
        {"Name":"U","UnsignedValue":"18446744073709551615","Status":true},
        {"Name":"I","SignedValue":"-9223372036854775808","Status":true}])",
       true, false},
      {"declared names",
       R"([{"Name":"A","Analog_value":2,"Status":true},{"Name":"D","Digital_value":false}])", true,
       true},
      {"floats as integers and exponents",
       R"([{"Name":"A","AnalogValue":1e3},{"Name":"B","AnalogValue":-0.0},
        {"Name":"C","AnalogValue":18446744073709551615},{"Name":"D","AnalogValue":3.4028235e38}])",
       true, true},
      {"integers as numbers", R"([{"Name":"U","UnsignedValue":18446744073709551615},
        {"Name":"I","SignedValue":-5},{"Name":"Z","UnsignedValue":"0"},{"Name":"N","SignedValue":"-0"}])",
       true, false},
      {"no name, no status", R"([{"DigitalValue":true}])", true, true},
      {"empty", "[]", true, true},
      {"float in a string", R"([{"Name":"A","AnalogValue":"1.5"}])", false, true},
      {"NaN", R"([{"Name":"A","AnalogValue":"NaN"}])", false, true},
      {"float overflow", R"([{"Name":"A","AnalogValue":3.5e38}])", false, true},
      {"integer in exponent form", R"([{"Name":"U","UnsignedValue":"1e3"}])", false, false},
      {"integer with a leading zero", R"([{"Name":"U","UnsignedValue":"007"}])", false, false},
      {"integer with a fraction", R"([{"Name":"U","UnsignedValue":5.0}])", false, false},
      {"negative unsigned", R"([{"Name":"U","UnsignedValue":"-1"}])", false, false},
      {"unsigned overflow", R"([{"Name":"U","UnsignedValue":"18446744073709551616"}])", false,
       false},
      {"signed overflow", R"([{"Name":"I","SignedValue":9223372036854775808}])", false, false},
      {"plus sign", R"([{"Name":"I","SignedValue":"+1"}])", false, false},
      {"no value", R"([{"Name":"A","AnalogValue":1},{"Name":"NONE","Status":true}])", false, true},
      {"two values", R"([{"Name":"A","AnalogValue":1,"DigitalValue":true}])", false, true},
      {"key twice", R"([{"Name":"A","Name":"B","DigitalValue":true}])", false, true},
      {"both spellings of a key", R"([{"Name":"A","DigitalValue":true,"Digital_value":true}])",
       false, true},
      {"null value", R"([{"Name":"A","DigitalValue":null,"AnalogValue":1}])", false, true},
      {"null name", R"([{"Name":null,"DigitalValue":true}])", false, true},
      {"unknown key", R"([{"Name":"A","DigitalValue":true,"Colour":"red"}])", false, true},
      {"wrong type", R"([{"Name":"A","DigitalValue":1}])", false, true},
      {"not an object", R"([{"Name":"A","DigitalValue":true},7])", false, true},
      {"null element", R"([null])", false, true},
  };
  // One capture for all cases: without it the warnings for valueless entries would go to the real
  // log. Their contents are not checked here.
  log::Capture capture;  // the conversion warns about measurements without a value
  for (const Case& c : cases) {
    const std::string body =
        fmt::format(R"({{{},{},"measurements":{}}})", kHeader, kTopology, c.array);
    // A generic lambda with a template parameter, so it must be called as operator()<Message>.
    auto check = [&]<typename Message>(std::string_view version) {
      SCOPED_TRACE(fmt::format("{} {}", version, c.name));
      // Same body down both paths: decoded then converted, or read by kRead during decoding.
      const testing::SnapshotPath plain = testing::DecodeSnapshot<Message>(body, false);
      const testing::SnapshotPath withReader = testing::DecodeSnapshot<Message>(body, true);
      EXPECT_EQ(withReader.Read, c.read);
      // Equal errors and equal entry texts mean the choice of path cannot be seen in the result.
      EXPECT_EQ(withReader.Error, plain.Error);
      EXPECT_EQ(withReader.Entries, plain.Entries);
    };
    check.operator()<v2::Measurements>("v2");
    if (c.v1) check.operator()<v1::Measurements>("v1");
  }
  // A version-2 key in a version-1 snapshot is an unknown field: left to the decoder.
  const std::string v2Only = fmt::format(
      R"({{{},{},"measurements":[{{"Name":"S","StringValue":"x"}}]}})", kHeader, kTopology);
  // StringValue is not a version 1 key, so the reader declines, the decoder rejects the field and
  // both paths give the same non-empty error.
  const testing::SnapshotPath v1 = testing::DecodeSnapshot<v1::Measurements>(v2Only, true);
  EXPECT_FALSE(v1.Read);
  EXPECT_EQ(v1, testing::DecodeSnapshot<v1::Measurements>(v2Only, false));
  EXPECT_NE(v1.Error, "");
}

}  // namespace
}  // namespace plo::api
