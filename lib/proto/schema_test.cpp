// The messages TCMS sends (v1 and v2 measurements, counters, configurations, events, JRU and
// balise messages) and the rolling-stock-information message, as protoc generated them from
// lib/proto: each message's file, package, and every field's name, number, type, label, JSON
// name, oneof, proto3 optional keyword and map form, against the tables below.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "v1/ETCS_JRU_message.pb.h"
#include "v1/ETCS_balise_message.pb.h"
#include "v1/active_failures.pb.h"
#include "v1/configurations.pb.h"
#include "v1/diagnostic_event.pb.h"
#include "v1/measurements.pb.h"
#include "v1/performance_counters.pb.h"
#include "v1/rollingstock_information.pb.h"
#include "v2/measurements.pb.h"

namespace plo::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

namespace v1 = tcms_kova_interface::v1;
namespace v2 = tcms_kova_interface::v2;
namespace rsi = xel_plo_dorn_interface;

// One row per field, compared by position with the descriptor's fields. Protobuf lists those
// fields in declaration order, not by number, so rows must follow the .proto order. A field added,
// dropped or moved anywhere then shows up as a count or name mismatch. The defaulted trailing
// members let most rows give only name, number, type and JSON name.
struct ExpectedField {
  std::string name;
  // The tag number, compared exactly; gaps are allowed, as with Status at 8 in the v2 Measurement.
  int number;
  std::string type;  // The type name as protoc spells it, or the full name of a message or enum.
  // The JSON name protoc derives by dropping each underscore and upper-casing the letter after it,
  // keeping the first letter as written: Date_and_time gives DateAndTime, RBC_ID gives RBCID, we_1
  // gives we1.
  std::string jsonName;
  // Also true for map fields, which protobuf declares as repeated fields of generated entry
  // messages.
  bool repeated = false;
  bool optional = false;  // Declared with the proto3 optional keyword.
  // The name of a real oneof. The synthetic oneof that wraps each proto3 optional field does not
  // count here, so optional rows leave this empty.
  std::string oneof = "";
};

struct ExpectedMessage {
  // Taken from the generated class, so the test checks the schema compiled into this binary.
  const Descriptor* descriptor;
  std::string fullName;
  // The file name protoc recorded for the message, such as v1/header.proto, which is also the path
  // other files import it by.
  std::string file;
  std::vector<ExpectedField> fields;
};

// Gives a comparable type string. A message or enum field reports its type's full name, which
// includes the package and so tells v1 and v2 apart. Any scalar falls back to protoc's lowercase
// spelling such as uint32, sint64 or bytes. A map field reports its generated entry message, e.g.
// xel_plo_dorn_interface.RollingStockInformation.InsideTemperaturesEntry.
std::string TypeOf(const FieldDescriptor& field) {
  if (field.message_type() != nullptr) return field.message_type()->full_name();
  if (field.enum_type() != nullptr) return field.enum_type()->full_name();
  return field.type_name();
}

// Used for both the v1 and the v2 header, so the two must keep identical field lists and differ
// only in package. BerichtID keeps its JSON name because it has no underscore.
const std::vector<ExpectedField> kHeader = {
    {"BerichtID", 1, "string", "BerichtID"},
    {"Trainset_number", 2, "uint32", "TrainsetNumber"},
    {"protocol_version", 3, "string", "protocolVersion"},
    {"Date_and_time", 4, "string", "DateAndTime"},
    {"Sequence_number", 5, "uint32", "SequenceNumber"},
};
// Shared by the v1 and v2 Topology in the same way; every field is a scalar, so no package enters
// the rows.
const std::vector<ExpectedField> kTopology = {
    {"TrainSetNumber_TrainSet_1", 1, "uint32", "TrainSetNumberTrainSet1"},
    {"Orientation_Trainset_1", 2, "uint32", "OrientationTrainset1"},
    {"TrainSetNumber_TrainSet_2", 3, "uint32", "TrainSetNumberTrainSet2"},
    {"Orientation_Trainset_2", 4, "uint32", "OrientationTrainset2"},
    {"TrainSetNumber_TrainSet_3", 5, "uint32", "TrainSetNumberTrainSet3"},
    {"Orientation_Trainset_3", 6, "uint32", "OrientationTrainset3"},
};
// Built per package because two fields refer to sibling types whose full names include it.
// Numbering starts at 2: since the field count is checked as well, Event may declare no field
// numbered 1.
std::vector<ExpectedField> EventFields(const std::string& package) {
  return {
      {"Event_class", 2, package + ".Diagnostic_event_class", "EventClass"},
      {"Event_code", 3, "string", "EventCode"},
      {"Event_counter", 4, "uint32", "EventCounter"},
      {"Date_and_time_activation", 5, "string", "DateAndTimeActivation"},
      {"Date_and_time_deactivation", 6, "string", "DateAndTimeDeactivation"},
      {"topology", 7, package + ".Topology", "topology"},
  };
}
// The v1 and v2 Measurements share names, numbers and JSON names. Only the package of the header,
// Measurement, enum and Topology types differs, and measurements is the one repeated field.
std::vector<ExpectedField> MeasurementsFields(const std::string& package) {
  return {
      {"header", 1, package + ".TCMS_KOVA_header", "header"},
      {"model_version", 2, "uint32", "modelVersion"},
      {"measurements", 3, package + ".Measurement", "measurements", true},
      {"Operational_mode", 4, package + ".Operational_modes", "OperationalMode"},
      {"Destination_status", 5, package + ".Destination_statuses", "DestinationStatus"},
      {"Destination", 6, "string", "Destination"},
      {"topology", 7, package + ".Topology", "topology"},
  };
}

const std::string kV1 = "tcms_kova_interface.v1";
const std::string kV2 = "tcms_kova_interface.v2";
const std::string kRsi = "xel_plo_dorn_interface";
// The type of every metadata field in the rolling-stock-information messages.
const std::string kMetadata = kRsi + ".Metadata";

// Each entry gives the descriptor and, separately, the expected full name, so a message generated
// into the wrong package fails the name check. The rolling-stock-information messages sit in their
// own package but in a v1 file, and several refer to v1 enums. Their rows with the optional flag
// set carry the proto3 optional keyword, so a set zero can be told from an absent value. The v2
// Measurement widens the value oneof to five kinds and leaves number 7 unused.
std::vector<ExpectedMessage> ExpectedMessages() {
  return {
      {v1::TCMS_KOVA_header::descriptor(), kV1 + ".TCMS_KOVA_header", "v1/header.proto", kHeader},
      {v2::TCMS_KOVA_header::descriptor(), kV2 + ".TCMS_KOVA_header", "v2/header.proto", kHeader},
      {v1::Topology::descriptor(), kV1 + ".Topology", "v1/helpers.proto", kTopology},
      {v2::Topology::descriptor(), kV2 + ".Topology", "v2/helpers.proto", kTopology},
      {v1::Event::descriptor(), kV1 + ".Event", "v1/helpers.proto", EventFields(kV1)},
      {v2::Event::descriptor(), kV2 + ".Event", "v2/helpers.proto", EventFields(kV2)},
      {v1::Measurement::descriptor(),
       kV1 + ".Measurement",
       "v1/measurements.proto",
       {
           {"Name", 1, "string", "Name"},
           {"Digital_value", 2, "bool", "DigitalValue", false, false, "value"},
           {"Analog_value", 3, "float", "AnalogValue", false, false, "value"},
           {"Status", 4, "bool", "Status"},
       }},
      {v2::Measurement::descriptor(),
       kV2 + ".Measurement",
       "v2/measurements.proto",
       {
           {"Name", 1, "string", "Name"},
           {"Digital_value", 2, "bool", "DigitalValue", false, false, "value"},
           {"Analog_value", 3, "float", "AnalogValue", false, false, "value"},
           {"String_value", 4, "string", "StringValue", false, false, "value"},
           {"Unsigned_value", 5, "uint64", "UnsignedValue", false, false, "value"},
           {"Signed_value", 6, "sint64", "SignedValue", false, false, "value"},
           {"Status", 8, "bool", "Status"},
       }},
      {v1::Measurements::descriptor(), kV1 + ".Measurements", "v1/measurements.proto",
       MeasurementsFields(kV1)},
      {v2::Measurements::descriptor(), kV2 + ".Measurements", "v2/measurements.proto",
       MeasurementsFields(kV2)},
      {v1::Performance_counter::descriptor(),
       kV1 + ".Performance_counter",
       "v1/performance_counters.proto",
       {{"Name", 1, "string", "Name"}, {"value", 2, "uint32", "value"}}},
      {v1::Performance_counters::descriptor(),
       kV1 + ".Performance_counters",
       "v1/performance_counters.proto",
       {
           {"header", 1, kV1 + ".TCMS_KOVA_header", "header"},
           {"model_version", 2, "uint32", "modelVersion"},
           {"performance_counters", 3, kV1 + ".Performance_counter", "performanceCounters", true},
       }},
      {v1::Diagnostics_event::descriptor(),
       kV1 + ".Diagnostics_event",
       "v1/diagnostic_event.proto",
       {
           {"header", 1, kV1 + ".TCMS_KOVA_header", "header"},
           {"model_version", 2, "uint32", "modelVersion"},
           {"diagnostic_event", 3, kV1 + ".Event", "diagnosticEvent"},
       }},
      {v1::Active_failures::descriptor(),
       kV1 + ".Active_failures",
       "v1/active_failures.proto",
       {
           {"header", 1, kV1 + ".TCMS_KOVA_header", "header"},
           {"model_version", 2, "uint32", "modelVersion"},
           {"failure", 3, kV1 + ".Event", "failure", true},
       }},
      {v1::Train_configuration::descriptor(),
       kV1 + ".Train_configuration",
       "v1/configurations.proto",
       {
           {"header", 1, kV1 + ".TCMS_KOVA_header", "header"},
           {"Name", 2, "string", "Name"},
           {"version", 3, "string", "version"},
           {"UniqueID", 4, "string", "UniqueID"},
           {"Installation_date", 5, "string", "InstallationDate"},
           {"RBC_ID", 6, "uint32", "RBCID"},
           {"issuing_KMC", 7, "uint32", "issuingKMC"},
           {"Validity_start_date", 8, "string", "ValidityStartDate"},
           {"Validity_end_date", 9, "string", "ValidityEndDate"},
           {"Issuer", 10, "string", "Issuer"},
           {"Extended_key_usage", 11, "string", "ExtendedKeyUsage"},
       }},
      {v1::ETCS_JRU_message::descriptor(),
       kV1 + ".ETCS_JRU_message",
       "v1/ETCS_JRU_message.proto",
       {
           {"header", 1, kV1 + ".TCMS_KOVA_header", "header"},
           {"JRU_messages", 2, "bytes", "JRUMessages"},
       }},
      {v1::ECTS_balise_message::descriptor(),
       kV1 + ".ECTS_balise_message",
       "v1/ETCS_balise_message.proto",
       {
           {"header", 1, kV1 + ".TCMS_KOVA_header", "header"},
           {"ETCS_balise_messages", 2, "bytes", "ETCSBaliseMessages"},
       }},
      {rsi::RollingStockInformation::descriptor(),
       kRsi + ".RollingStockInformation",
       "v1/rollingstock_information.proto",
       {
           {"destination_name", 1, kRsi + ".DestinationName", "destinationName"},
           {"destination_status", 2, kRsi + ".DestinationStatus", "destinationStatus"},
           {"operational_mode", 3, kRsi + ".OperationalMode", "operationalMode"},
           {"topology", 4, kRsi + ".RollingStockTopology", "topology"},
           {"doors", 5, kRsi + ".DoorStates", "doors"},
           {"inside_temperatures", 6, kRsi + ".RollingStockInformation.InsideTemperaturesEntry",
            "insideTemperatures", true},
           {"outside_temperatures", 7, kRsi + ".RollingStockInformation.OutsideTemperaturesEntry",
            "outsideTemperatures", true},
           {"speeds", 8, kRsi + ".Speed", "speeds", true},
           {"near_stop", 9, kRsi + ".NearStop", "nearStop"},
       }},
      {rsi::DestinationName::descriptor(),
       kRsi + ".DestinationName",
       "v1/rollingstock_information.proto",
       {{"metadata", 1, kMetadata, "metadata"}, {"name", 2, "string", "name", false, true}}},
      {rsi::DestinationStatus::descriptor(),
       kRsi + ".DestinationStatus",
       "v1/rollingstock_information.proto",
       {{"metadata", 1, kMetadata, "metadata"},
        {"status", 2, kV1 + ".Destination_statuses", "status", false, true}}},
      {rsi::OperationalMode::descriptor(),
       kRsi + ".OperationalMode",
       "v1/rollingstock_information.proto",
       {{"metadata", 1, kMetadata, "metadata"},
        {"operational_mode", 2, kV1 + ".Operational_modes", "operationalMode", false, true}}},
      {rsi::RollingStockTopology::descriptor(),
       kRsi + ".RollingStockTopology",
       "v1/rollingstock_information.proto",
       {
           {"metadata", 1, kMetadata, "metadata"},
           {"train_set_number_train_set_1", 2, "uint32", "trainSetNumberTrainSet1", false, true},
           {"orientation_train_set_1", 3, "uint32", "orientationTrainSet1", false, true},
           {"train_set_number_train_set_2", 4, "uint32", "trainSetNumberTrainSet2", false, true},
           {"orientation_train_set_2", 5, "uint32", "orientationTrainSet2", false, true},
           {"train_set_number_train_set_3", 6, "uint32", "trainSetNumberTrainSet3", false, true},
           {"orientation_train_set_3", 7, "uint32", "orientationTrainSet3", false, true},
       }},
      {rsi::DoorStates::descriptor(),
       kRsi + ".DoorStates",
       "v1/rollingstock_information.proto",
       {{"metadata", 1, kMetadata, "metadata"},
        {"door_left_unlocked", 2, "bool", "doorLeftUnlocked", false, true},
        {"door_right_unlocked", 3, "bool", "doorRightUnlocked", false, true}}},
      {rsi::InsideTemperature::descriptor(),
       kRsi + ".InsideTemperature",
       "v1/rollingstock_information.proto",
       {{"upper_deck", 1, kRsi + ".Deck", "upperDeck"},
        {"lower_deck", 2, kRsi + ".Deck", "lowerDeck"}}},
      {rsi::Deck::descriptor(),
       kRsi + ".Deck",
       "v1/rollingstock_information.proto",
       {{"we_1", 1, kRsi + ".SensorUnit", "we1"}, {"we_2", 2, kRsi + ".SensorUnit", "we2"}}},
      {rsi::SensorUnit::descriptor(),
       kRsi + ".SensorUnit",
       "v1/rollingstock_information.proto",
       {{"metadata", 1, kMetadata, "metadata"}, {"value_deg_c", 2, "float", "valueDegC"}}},
      {rsi::OutsideTemperature::descriptor(),
       kRsi + ".OutsideTemperature",
       "v1/rollingstock_information.proto",
       {{"metadata", 1, kMetadata, "metadata"}, {"value_deg_c", 2, "float", "valueDegC"}}},
      {rsi::Speed::descriptor(),
       kRsi + ".Speed",
       "v1/rollingstock_information.proto",
       {{"metadata", 1, kMetadata, "metadata"},
        {"cabin", 2, "uint32", "cabin"},
        {"value_km_h", 3, "float", "valueKmH"}}},
      {rsi::NearStop::descriptor(),
       kRsi + ".NearStop",
       "v1/rollingstock_information.proto",
       {{"metadata", 1, kMetadata, "metadata"},
        {"velocity_threshold_door_less_than_5_kmph", 2, "bool",
         "velocityThresholdDoorLessThan5Kmph", false, true}}},
      {rsi::Metadata::descriptor(),
       kMetadata,
       "v1/rollingstock_information.proto",
       {{"time_of_measurement", 1, "google.protobuf.Timestamp", "timeOfMeasurement"},
        {"errors", 2, kRsi + ".Error", "errors", true}}},
      {rsi::Error::descriptor(),
       kRsi + ".Error",
       "v1/rollingstock_information.proto",
       {{"code", 1, "uint32", "code"}, {"description", 2, "string", "description"}}},
  };
}

// Walks every table entry. The SCOPED_TRACE lines name the message and then the field, so a
// failure points at the row to change.
TEST(SchemaTest, MessagesMatchTheTables) {
  for (const ExpectedMessage& expected : ExpectedMessages()) {
    SCOPED_TRACE(expected.fullName);
    const Descriptor& descriptor = *expected.descriptor;
    EXPECT_EQ(descriptor.full_name(), expected.fullName);
    EXPECT_EQ(descriptor.file()->name(), expected.file);
    // The optional and oneof checks below assume proto3, where only fields written with the
    // optional keyword report it.
    EXPECT_EQ(descriptor.file()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    // ASSERT returns from the whole test, so a count mismatch skips every later message. It also
    // keeps the loop below from indexing past the end of expected.fields.
    ASSERT_EQ(descriptor.field_count(), static_cast<int>(expected.fields.size()));
    for (int i = 0; i < descriptor.field_count(); ++i) {
      const FieldDescriptor& field = *descriptor.field(i);
      // Field i of the descriptor is the i-th declared field, matched with the i-th row.
      const ExpectedField& want = expected.fields[static_cast<std::size_t>(i)];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(field.name(), want.name);
      EXPECT_EQ(field.number(), want.number);
      EXPECT_EQ(TypeOf(field), want.type);
      EXPECT_EQ(field.json_name(), want.jsonName);
      EXPECT_EQ(field.is_repeated(), want.repeated);
      EXPECT_EQ(field.has_optional_keyword(), want.optional);
      // Skips synthetic oneofs, so a proto3 optional field reports none here. Only members such as
      // the Measurement value fields report a oneof.
      const auto* oneof = field.real_containing_oneof();
      // Both sides are compared as names, with no oneof mapped to the same default the rows use.
      EXPECT_EQ(oneof == nullptr ? "" : oneof->name(), want.oneof);
    }
  }
}

// The two temperature fields must stay protobuf maps with uint32 keys. protoc gives every map
// entry the key as field 1 and the value as field 2, so the last two checks confirm that generated
// entry shape.
TEST(SchemaTest, DictionariesAreMapsKeyedByCabinNumber) {
  const Descriptor& descriptor = *rsi::RollingStockInformation::descriptor();
  for (const char* name : {"inside_temperatures", "outside_temperatures"}) {
    const FieldDescriptor& field = *descriptor.FindFieldByName(name);
    // Ends the test on a non-map field before map_key and map_value are used on its type.
    ASSERT_TRUE(field.is_map()) << name;
    EXPECT_EQ(field.message_type()->map_key()->type(), FieldDescriptor::TYPE_UINT32);
    EXPECT_EQ(field.message_type()->map_key()->number(), 1);
    EXPECT_EQ(field.message_type()->map_value()->number(), 2);
  }
}

// ElementsAre requires exactly these two imports, in the order the file lists them, so adding,
// removing or reordering an import fails this test.
TEST(SchemaTest, RollingStockInformationImportsTimestampAndHelpers) {
  const auto& file = *rsi::RollingStockInformation::descriptor()->file();
  std::vector<std::string> imports;
  for (int i = 0; i < file.dependency_count(); ++i) imports.push_back(file.dependency(i)->name());
  EXPECT_THAT(imports,
              ::testing::ElementsAre("google/protobuf/timestamp.proto", "v1/helpers.proto"));
  // The package is checked on the file itself, apart from the message names built from kRsi above.
  EXPECT_EQ(file.package(), "xel_plo_dorn_interface");
}

}  // namespace
}  // namespace plo::proto
