/*
 * Checks WriteJson's exact output for the service's own messages, and for a schema built at run
 * time to reach cases those messages lack. Expected strings spell out the whole JSON text, so they
 * also pin down field order, member presence and number formats. ProbeTest loads that schema into
 * its own descriptor pool and creates dynamic messages from text format. The last test decodes the
 * writer's output with DecodeJson and requires the result to equal the message it started from.
 */
#include "lib/proto/json_writer.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/testing/error_matchers.h"
#include "lib/proto/json_decoder.h"
#include "lib/proto/testing/request_bodies.h"
#include "v1/rollingstock_information.pb.h"
#include "v2/measurements.pb.h"

namespace plo::proto {
namespace {

namespace rsi = xel_plo_dorn_interface;
namespace v1 = tcms_kova_interface::v1;
namespace v2 = tcms_kova_interface::v2;
using ::testing::HasSubstr;

// On failure EXPECT_OK records the error and an empty string is returned, so the caller's
// comparison also fails instead of crashing.
std::string Json(const google::protobuf::Message& message) {
  Result<std::string> json = WriteJson(message);
  EXPECT_OK(json);
  return json.value_or("");
}

void AddError(rsi::Metadata& metadata, std::uint32_t code, const std::string& description) {
  rsi::Error& error = *metadata.add_errors();
  error.set_code(code);
  error.set_description(description);
}

constexpr std::int64_t kMarch5 = 1709626150;  // 2024-03-05T08:09:10Z

// A default message has no populated fields, yet every field appears in number order: unset
// messages as null, maps as {} and repeated fields as [].
TEST(WriteJsonTest, EmptyMessageWritesEveryFieldWithoutPresence) {
  EXPECT_EQ(Json(rsi::RollingStockInformation()),
            R"({"destinationName":null,"destinationStatus":null,"operationalMode":null,)"
            R"("topology":null,"doors":null,"insideTemperatures":{},"outsideTemperatures":{},)"
            R"("speeds":[],"nearStop":null})");
}

// An unset Timestamp inside metadata is written as null, and repeated errors keep the order they
// were added in.
TEST(WriteJsonTest, DoorStatesWithBothMeasurementsMissing) {
  rsi::DoorStates doors;
  AddError(*doors.mutable_metadata(), 1, "measurement not received/present in store: 'left'");
  AddError(*doors.mutable_metadata(), 1, "measurement not received/present in store: 'right'");
  EXPECT_EQ(Json(doors),
            R"({"metadata":{"timeOfMeasurement":null,"errors":[)"
            R"({"code":1,"description":"measurement not received/present in store: 'left'"},)"
            R"({"code":1,"description":"measurement not received/present in store: 'right'"}]}})");
}

// Fields with presence appear once set, even to false, 0 or "", and vanish when unset; the
// topology case sets two of its orientation fields, and only those appear.
TEST(WriteJsonTest, OptionalFieldsAppearExactlyWhenSet) {
  struct Case {
    std::function<void(rsi::NearStop&)> fill;
    std::string want;
  };
  const std::string empty = R"({"metadata":null)";
  for (const Case& c : std::vector<Case>{
           {[](rsi::NearStop&) {}, empty + "}"},
           {[](rsi::NearStop& m) { m.set_velocity_threshold_door_less_than_5_kmph(false); },
            empty + R"(,"velocityThresholdDoorLessThan5Kmph":false})"},
           {[](rsi::NearStop& m) { m.set_velocity_threshold_door_less_than_5_kmph(true); },
            empty + R"(,"velocityThresholdDoorLessThan5Kmph":true})"},
       }) {
    rsi::NearStop message;
    c.fill(message);
    EXPECT_EQ(Json(message), c.want);
  }
  rsi::RollingStockTopology topology;
  topology.set_train_set_number_train_set_1(2417);
  topology.set_orientation_train_set_1(0);
  topology.set_orientation_train_set_3(2);
  EXPECT_EQ(Json(topology),
            R"({"metadata":null,"trainSetNumberTrainSet1":2417,"orientationTrainSet1":0,)"
            R"("orientationTrainSet3":2})");
  rsi::DestinationName name;
  name.set_name("");
  EXPECT_EQ(Json(name), R"({"metadata":null,"name":""})");
}

// Both unset siblings print null at every depth, and a Timestamp with zero nanos has no fraction.
TEST(WriteJsonTest, UnsetMessageFieldsAreNull) {
  rsi::InsideTemperature cabin;
  rsi::SensorUnit& unit = *cabin.mutable_lower_deck()->mutable_we_2();
  unit.set_value_deg_c(21.5f);
  unit.mutable_metadata()->mutable_time_of_measurement()->set_seconds(kMarch5);
  EXPECT_EQ(Json(cabin),
            R"({"upperDeck":null,"lowerDeck":{"we1":null,"we2":{"metadata":)"
            R"({"timeOfMeasurement":"2024-03-05T08:09:10Z","errors":[]},"valueDegC":21.5}}})");
}

// 33 has no named enum value, so it is written as a bare number while named values print as quoted
// names.
TEST(WriteJsonTest, EnumerationsByNameUndefinedNumbersAsNumbers) {
  struct Case {
    int status;
    std::string want;
  };
  for (const Case& c :
       std::vector<Case>{{v1::Busy_in_opzending, R"("Busy_in_opzending")"},
                         {v1::Idle_niet_in_opzending, R"("Idle_niet_in_opzending")"},
                         {33, "33"}}) {
    rsi::DestinationStatus message;
    // Any integer is cast into the enum setter so an unnamed number can be stored.
    message.set_status(static_cast<v1::Destination_statuses>(c.status));
    EXPECT_EQ(Json(message), R"({"metadata":null,"status":)" + c.want + "}");
  }
  rsi::OperationalMode mode;
  mode.set_operational_mode(v1::Dienstvaardig_met_bediende_cabine);
  EXPECT_EQ(Json(mode),
            R"({"metadata":null,"operationalMode":"Dienstvaardig_met_bediende_cabine"})");
}

// Covers each fraction width, the epoch, a negative time with a fraction, a leap day and both ends
// of the allowed range.
TEST(WriteJsonTest, TimestampsInUtcWithFewestExactFractionDigits) {
  struct Case {
    std::int64_t seconds;
    std::int32_t nanos;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {kMarch5, 0, "2024-03-05T08:09:10Z"},
           {kMarch5, 100000000, "2024-03-05T08:09:10.100Z"},
           {kMarch5, 42000000, "2024-03-05T08:09:10.042Z"},
           {kMarch5, 42100000, "2024-03-05T08:09:10.042100Z"},
           {kMarch5, 1000, "2024-03-05T08:09:10.000001Z"},
           {kMarch5, 1, "2024-03-05T08:09:10.000000001Z"},
           {kMarch5, 999999999, "2024-03-05T08:09:10.999999999Z"},
           {0, 0, "1970-01-01T00:00:00Z"},
           {-1, 500000000, "1969-12-31T23:59:59.500Z"},
           {951782400, 0, "2000-02-29T00:00:00Z"},
           {-62135596800, 0, "0001-01-01T00:00:00Z"},
           {253402300799, 999999999, "9999-12-31T23:59:59.999999999Z"},
       }) {
    rsi::Metadata metadata;
    metadata.mutable_time_of_measurement()->set_seconds(c.seconds);
    metadata.mutable_time_of_measurement()->set_nanos(c.nanos);
    EXPECT_EQ(Json(metadata), R"({"timeOfMeasurement":")" + c.want + R"(","errors":[]})");
  }
  // Each case steps just outside one bound, and the error text must name the offending value.
  for (const Case& c : std::vector<Case>{{-62135596801, 0, "seconds -62135596801"},
                                         {253402300800, 0, "seconds 253402300800"},
                                         {0, -1, "nanos -1"},
                                         {0, 1000000000, "nanos 1000000000"}}) {
    rsi::Metadata metadata;
    metadata.mutable_time_of_measurement()->set_seconds(c.seconds);
    metadata.mutable_time_of_measurement()->set_nanos(c.nanos);
    Result<std::string> json = WriteJson(metadata);
    ASSERT_FALSE(json.has_value()) << c.want;
    EXPECT_THAT(json.error().Message(), HasSubstr("invalid google.protobuf.Timestamp"));
    EXPECT_THAT(json.error().Message(), HasSubstr(c.want));
  }
}

// Expected texts are the shortest form for a float, not for a double: 0.1f prints "0.1".
// Scientific form appears only where it is shorter, as with 1e20f giving "1e+20", while 16777216
// stays fixed.
TEST(WriteJsonTest, FloatsShortestRoundTripNonFiniteAsNames) {
  struct Case {
    float value;
    std::string want;
  };
  const float kInf = std::numeric_limits<float>::infinity();
  for (const Case& c : std::vector<Case>{{0.0f, "0"},
                                         {-0.0f, "-0"},
                                         {21.5f, "21.5"},
                                         {0.1f, "0.1"},
                                         {-12.34f, "-12.34"},
                                         {1e20f, "1e+20"},
                                         {1.5e-7f, "1.5e-07"},
                                         {16777216.0f, "16777216"},
                                         {std::numeric_limits<float>::max(), "3.4028235e+38"},
                                         {std::numeric_limits<float>::denorm_min(), "1e-45"},
                                         {std::nanf(""), R"("NaN")"},
                                         {kInf, R"("Infinity")"},
                                         {-kInf, R"("-Infinity")"}}) {
    rsi::Speed speed;
    speed.set_cabin(2);
    speed.set_value_km_h(c.value);
    EXPECT_EQ(Json(speed), R"({"metadata":null,"cabin":2,"valueKmH":)" + c.want + "}");
  }
}

TEST(WriteJsonTest, MapsInAscendingKeyOrderAndEmptyAsObject) {
  rsi::RollingStockInformation message;
  // Keys are inserted out of order; numeric sorting gives 1, 2, 10, 4294967295, whereas string
  // order would put "10" before "2". Values are cabin % 100, so 4294967295 maps to 95.
  for (std::uint32_t cabin : {10u, 2u, 1u, 4294967295u}) {
    rsi::OutsideTemperature& t = (*message.mutable_outside_temperatures())[cabin];
    t.set_value_deg_c(static_cast<float>(cabin % 100));
  }
  (*message.mutable_inside_temperatures())[3];
  const std::string json = Json(message);
  EXPECT_THAT(json,
              HasSubstr(R"("insideTemperatures":{"3":{"upperDeck":null,"lowerDeck":null}},)"));
  EXPECT_THAT(json, HasSubstr(R"("outsideTemperatures":{"1":{"metadata":null,"valueDegC":1},)"
                              R"("2":{"metadata":null,"valueDegC":2},)"
                              R"("10":{"metadata":null,"valueDegC":10},)"
                              R"("4294967295":{"metadata":null,"valueDegC":95}},)"));
}

TEST(WriteJsonTest, StringsEscapedAndCheckedForUtf8) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Only quotes, backslashes and control bytes below 0x20 are escaped; '/', 0x7f and multi-byte
  // text come out unchanged.
  for (const Case& c : std::vector<Case>{
           {"plain", "plain"},
           {"", ""},
           {"quote \" backslash \\ slash /", R"(quote \" backslash \\ slash /)"},
           {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
           {std::string("\x00\x01\x1f\x7f", 4), R"(\u0000\u0001\u001f)"
                                                "\x7f"},
           {"'s-Hertogenbosch \xc3\xa9\xe2\x82\xac\xf0\x9f\x9a\x86",
            "'s-Hertogenbosch \xc3\xa9\xe2\x82\xac\xf0\x9f\x9a\x86"},
           {"<script>&\xe2\x80\xa8", "<script>&\xe2\x80\xa8"},
       }) {
    rsi::Error error;
    error.set_description(c.text);
    EXPECT_EQ(Json(error), R"({"code":0,"description":")" + c.want + R"("})");
  }
  // Each byte string must fail UTF-8 validation, and the error must carry both the message and the
  // field's full name behind WriteJson's prefix.
  for (const std::string text : {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80"}) {
    rsi::DestinationName name;
    name.set_name(text);
    Result<std::string> json = WriteJson(name);
    ASSERT_FALSE(json.has_value());
    EXPECT_EQ(json.error().Message(),
              "write xel_plo_dorn_interface.DestinationName as JSON: "
              "xel_plo_dorn_interface.DestinationName.name: string is not valid UTF-8");
  }
}

// Combines set, partly set and unset fields in one message. mutable_metadata alone makes nearStop
// present, with a null timeOfMeasurement and an empty errors list.
TEST(WriteJsonTest, FullMessage) {
  rsi::RollingStockInformation message;
  rsi::DestinationName& name = *message.mutable_destination_name();
  name.mutable_metadata()->mutable_time_of_measurement()->set_seconds(kMarch5);
  name.set_name("Amsterdam Centraal");
  rsi::DestinationStatus& status = *message.mutable_destination_status();
  status.mutable_metadata()->mutable_time_of_measurement()->set_seconds(kMarch5);
  AddError(*status.mutable_metadata(), 2, "last received measurement status is false: 'ds'");
  rsi::Speed& speed = *message.add_speeds();
  speed.set_cabin(1);
  speed.set_value_km_h(87.25f);
  message.mutable_near_stop()->mutable_metadata();
  EXPECT_EQ(Json(message),
            R"({"destinationName":{"metadata":{"timeOfMeasurement":"2024-03-05T08:09:10Z",)"
            R"("errors":[]},"name":"Amsterdam Centraal"},"destinationStatus":{"metadata":)"
            R"({"timeOfMeasurement":"2024-03-05T08:09:10Z","errors":[{"code":2,"description":)"
            R"("last received measurement status is false: 'ds'"}]}},"operationalMode":null,)"
            R"("topology":null,"doors":null,"insideTemperatures":{},"outsideTemperatures":{},)"
            R"("speeds":[{"metadata":null,"cabin":1,"valueKmH":87.25}],)"
            R"("nearStop":{"metadata":{"timeOfMeasurement":null,"errors":[]}}})");
}

// A schema that exercises what the service's own messages do not: declaration order that differs
// from number order, 64-bit and double values, bytes, repeated scalars, other map key types, a
// oneof member of message type, an unsupported well-known type.
constexpr std::string_view kProbeSchema = R"pb(
  name: "probe.proto"
  package: "probe"
  dependency: "google/protobuf/duration.proto"
  syntax: "proto3"
  message_type {
    name: "Probe"
    field { name: "second" number: 2 label: LABEL_OPTIONAL type: TYPE_INT64 json_name: "second" }
    field { name: "first" number: 1 label: LABEL_OPTIONAL type: TYPE_UINT64 json_name: "first" }
    field { name: "ratio" number: 3 label: LABEL_OPTIONAL type: TYPE_DOUBLE json_name: "ratio" }
    field { name: "blob" number: 4 label: LABEL_OPTIONAL type: TYPE_BYTES json_name: "blob" }
    field { name: "tags" number: 5 label: LABEL_REPEATED type: TYPE_STRING json_name: "tags" }
    field {
      name: "by_name"
      number: 6
      label: LABEL_REPEATED
      type: TYPE_MESSAGE
      type_name: ".probe.Probe.ByNameEntry"
      json_name: "byName"
    }
    field {
      name: "by_flag"
      number: 7
      label: LABEL_REPEATED
      type: TYPE_MESSAGE
      type_name: ".probe.Probe.ByFlagEntry"
      json_name: "byFlag"
    }
    field {
      name: "by_id"
      number: 8
      label: LABEL_REPEATED
      type: TYPE_MESSAGE
      type_name: ".probe.Probe.ByIdEntry"
      json_name: "byId"
    }
    field {
      name: "child"
      number: 9
      label: LABEL_OPTIONAL
      type: TYPE_MESSAGE
      type_name: ".probe.Probe"
      oneof_index: 0
      json_name: "child"
    }
    field {
      name: "wait"
      number: 10
      label: LABEL_OPTIONAL
      type: TYPE_MESSAGE
      type_name: ".google.protobuf.Duration"
      json_name: "wait"
    }
    nested_type {
      name: "ByNameEntry"
      field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
      field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_INT32 }
      options { map_entry: true }
    }
    nested_type {
      name: "ByFlagEntry"
      field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_BOOL }
      field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_STRING }
      options { map_entry: true }
    }
    nested_type {
      name: "ByIdEntry"
      field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_SINT64 }
      field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_BOOL }
      options { map_entry: true }
    }
    oneof_decl { name: "choice" }
  }
)pb";

// The Duration file is built into pool_ first because the probe schema lists it as a dependency,
// and BuildFile fails when a dependency is absent. factory_ is declared after pool_, so it is
// built after the pool it points to and destroyed before it.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    google::protobuf::FileDescriptorProto duration;
    google::protobuf::Duration::descriptor()->file()->CopyTo(&duration);
    ASSERT_NE(pool_.BuildFile(duration), nullptr);
    google::protobuf::FileDescriptorProto file;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(std::string(kProbeSchema), &file));
    ASSERT_NE(pool_.BuildFile(file), nullptr);
  }

  // Parses text format into a new dynamic Probe; the default empty text yields a message with
  // nothing set.
  std::unique_ptr<google::protobuf::Message> New(const std::string& text = "") {
    const auto* prototype = factory_.GetPrototype(pool_.FindMessageTypeByName("probe.Probe"));
    std::unique_ptr<google::protobuf::Message> message(prototype->New());
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, message.get())) << text;
    return message;
  }

  google::protobuf::DescriptorPool pool_;
  google::protobuf::DynamicMessageFactory factory_{&pool_};
};

// 64-bit zeros are quoted, empty bytes are "", the unset oneof member child is left out, and the
// unset non-oneof message wait is null.
constexpr std::string_view kEmptyProbe =
    R"({"first":"0","second":"0","ratio":0,"blob":"","tags":[],"byName":{},"byFlag":{},)"
    R"("byId":{},"wait":null})";

// Probes the extremes of both 64-bit types and a double that needs all 17 significant digits. Maps
// sort bytewise, so "B" comes before "a" and "b". The duplicate key 5 keeps its later value,
// false. child is set inside the oneof, so it is written with all its own defaults.
TEST_F(ProbeTest, FieldsInNumberOrderWithCanonicalForms) {
  EXPECT_EQ(Json(*New()), kEmptyProbe);
  EXPECT_EQ(Json(*New(R"pb(
              first: 18446744073709551615
              second: -9223372036854775808
              ratio: 0.30000000000000004
              blob: "\xfb\xff\xbf\x00\x01"
              tags: "a"
              tags: "b\""
              by_name { key: "b" value: 2 }
              by_name { key: "B" value: 1 }
              by_name { key: "a" value: -3 }
              by_flag { key: true value: "t" }
              by_flag { key: false value: "f" }
              by_id { key: 5 value: true }
              by_id { key: -7 value: false }
              by_id { key: 5 value: false }
              child { ratio: 1e300 }
            )pb")),
            R"({"first":"18446744073709551615","second":"-9223372036854775808",)"
            R"("ratio":0.30000000000000004,"blob":"+/+/AAE=","tags":["a","b\""],)"
            R"("byName":{"B":1,"a":-3,"b":2},"byFlag":{"false":"f","true":"t"},)"
            R"("byId":{"-7":false,"5":false},"child":{"first":"0","second":"0","ratio":1e+300,)"
            R"("blob":"","tags":[],"byName":{},"byFlag":{},"byId":{},"wait":null},"wait":null})");
}

// The Duration sits in a nested field, and its refusal must surface through WriteJson's error.
TEST_F(ProbeTest, WellKnownTypesOtherThanTimestampAreRefused) {
  Result<std::string> json = WriteJson(*New("wait { seconds: 1 }"));
  ASSERT_FALSE(json.has_value());
  EXPECT_THAT(json.error().Message(),
              HasSubstr("google.protobuf.Duration is not supported by this JSON writer"));
}

// Infinity and an undefined enum number are injected so the round trip covers the quoted
// "Infinity" form and bare enum numbers. MessageDifferencer then requires the decoded message to
// equal the original exactly.
TEST(WriteJsonTest, TcmsSnapshotRoundTripsThroughTheDecoder) {
  std::string body = testing::MakeMeasurementsV2Body(60);
  v2::Measurements original;
  ASSERT_OK(DecodeJson(body, original));
  original.mutable_measurements(0)->set_analog_value(std::numeric_limits<float>::infinity());
  original.set_operational_mode(static_cast<v2::Operational_modes>(9));
  Result<std::string> json = WriteJson(original);
  ASSERT_OK(json);
  v2::Measurements decoded;
  ASSERT_OK(DecodeJson(*json, decoded));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(decoded, original));
}

}  // namespace
}  // namespace plo::proto
