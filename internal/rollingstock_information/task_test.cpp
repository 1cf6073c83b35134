/*
 * Tests for the rolling-stock-information task, in two layers. The table test reaches the assembly
 * step through TaskInternals, one fresh store per case, and compares only the chosen top-level
 * fields against expected protobuf text. The other tests call Run on a task built by Make, which
 * shares the fixture's fake connection, test metrics, store and log capture. They cover the empty
 * store, one complete message with its AMQP fields and JSON body, a broker outage, and configured
 * names of unusual length or bytes.
 */
#include "internal/rollingstock_information/task.h"

#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <proton/scalar.hpp>
#include <proton/value.hpp>
#include <set>
#include <string>
#include <vector>

#include "internal/rollingstock_information/task_internal.h"
#include "lib/amqp/testing/fake_connection.h"
#include "lib/base/testing/error_matchers.h"
#include "lib/base/testing/read_file.h"
#include "lib/logging/testing/capture.h"
#include "lib/metrics/testing/test_metrics.h"

namespace plo::rollingstock_information {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The store's snapshot time in every test, and the same time as a Timestamp in text form.
const measurements::Store::Clock::time_point kSnapshotTime =
    std::chrono::sys_seconds(std::chrono::seconds(1709626150)) + 123ms;
// Holds the same instant as kSnapshotTime: the extra 123ms appears as nanos 123000000. The
// trailing space lets the string sit directly before the next field in the expected text.
const std::string kTime = "time_of_measurement { seconds: 1709626150 nanos: 123000000 } ";

// The measurements section of the example configuration.
config::RollingStockMeasurements ExampleMeasurements() {
  // Each call returns a new value, so a case can change its copy without touching other cases.
  config::RollingStockMeasurements m;
  m.DoorLeftUnlocked = {.Measurement = "Door_left_released",
                        .InfoName = "Deuren links vrijgegeven"};
  m.DoorRightUnlocked = {.Measurement = "Door_right_released",
                         .InfoName = "Deuren rechts vrijgegeven"};
  m.Temperatures.Indoor = {"1Temp. boven WE1 0.5 degC/bit", "1Temp. beneden WE2 0.5 degC/bit"};
  m.Temperatures.Outdoor = {"1Buiten temperatuur 0.5 degC/bit"};
  m.Speeds = {"12A1_treinsnelheid"};
  m.VelocityThresholdDoorLessThan5km = {.Measurement = "Velocity_below_5_kmph",
                                        .InfoName = "Snelheid onder 5 km/h"};
  return m;
}

// One error of a metadata in text form.
std::string Err(int code, const std::string& name) {
  // The table is indexed by error code, and codes start at 1 to match kCodeNotInStore,
  // kCodeStatusFalse and kCodeInvalidValue, so slot 0 is never used. For example, Err(2, "X")
  // gives errors { code: 2 description: "last received measurement status is false: 'X'" }
  // followed by a space.
  static const char* const kFormats[] = {"", "measurement not received/present in store: '{}'",
                                         "last received measurement status is false: '{}'",
                                         "last received measurement value is invalid: '{}'"};
  // The description is formatted first, with fmt::runtime because the format is picked at run
  // time. The doubled braces in the outer format come out as literal braces in the text.
  return fmt::format(R"(errors {{ code: {} description: "{}" }} )", code,
                     fmt::format(fmt::runtime(kFormats[code]), name));
}

// message with every part outside parts cleared.
void KeepParts(rsi::RollingStockInformation& message, const std::set<std::string>& parts) {
  // Uses reflection over the top-level fields and clears each one not named, including map and
  // repeated fields. The comparison then covers only the case's parts.
  const auto* descriptor = message.GetDescriptor();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    if (!parts.contains(descriptor->field(i)->name())) {
      message.GetReflection()->ClearField(&message, descriptor->field(i));
    }
  }
}

// One value to put in a store. Status defaults to true, so an entry is flagged only when a case
// passes false.
struct Stored {
  std::string name;
  std::string value;
  bool status = true;
};

// The fixture's connection, metrics, store and capture live as long as one test and are shared by
// every task and run in it.
class TaskTest : public ::testing::Test {
 protected:
  metrics::testing::TestMetrics metrics;

  // The amqp_messages_total sample of the on-board topic with this outcome, or 0.
  double SentCount(std::string_view outcome) const {
    return metrics.SentCount(kAddress, "rollingstock_information", outcome);
  }

  // A 60s time to live, which the publishing test expects to see as a message ttl of 60000 ms.
  std::shared_ptr<Task> Make(config::RollingStockMeasurements m = ExampleMeasurements()) {
    return NewTask(connection, metrics.Facade, store, 60s, std::move(m));
  }

  void Fill(const std::vector<Stored>& values) { FillStore(store, values); }

  // Adds every value, then stamps the store with kSnapshotTime. That time is what appears as
  // time_of_measurement in the expected metadata.
  static void FillStore(measurements::Store& into, const std::vector<Stored>& values) {
    for (const Stored& s : values) into.Add(s.name, s.value, s.status);
    into.ReceivedNewMeasurement(kSnapshotTime);
  }

  amqp::testing::FakeConnection connection;
  measurements::Store store;
  // Keeps entries from Debug level up, so the log lines counted by the tests are captured whatever
  // their level.
  log::Capture capture{log::Level::Debug};
};

// Each case may change the example configuration, fills its own store and lists the fields to
// compare with their expected text. It may also list log lines that must each appear exactly once.
TEST_F(TaskTest, AssemblesEachPartFromTheStore) {
  struct Case {
    std::string title;
    std::vector<Stored> stored;
    std::function<void(config::RollingStockMeasurements&)> configure;  // may be empty
    std::set<std::string> parts;                                       // the fields compared
    std::string want;                                                  // those fields in text form
    std::vector<std::string> logs = {};
  };
  const std::set<std::string> kAllParts = {
      "destination_name",    "destination_status",   "operational_mode", "topology", "doors",
      "inside_temperatures", "outside_temperatures", "speeds",           "near_stop"};
  // Doors and near_stop errors use the info name, while other parts use the store name. In the
  // uint32 case, 65535 and 4294967295 parse, but -1 and 4294967296 give code 3. A part shows the
  // snapshot time once at least one of its values is read or flagged. In the next case, " 1" fails
  // to parse because of its leading space, so that topology has no time. Door and near_stop texts
  // are read as booleans: "True", "1", "0" and "false" are accepted and "yes" is not.
  const std::vector<Case> cases = {
      {"store holding only a destination",
       {{"Destination", "Utrecht Centraal"}},
       nullptr,
       kAllParts,
       "destination_name { metadata { " + kTime + "} name: 'Utrecht Centraal' } " +
           "destination_status { metadata { " + Err(1, "Destination_status") + "} } " +
           "operational_mode { metadata { " + Err(1, "Operational_mode") + "} } " +
           "topology { metadata { " + Err(1, "TrainSetNumber_TrainSet_1") +
           Err(1, "Orientation_Trainset_1") + Err(1, "TrainSetNumber_TrainSet_2") +
           Err(1, "Orientation_Trainset_2") + Err(1, "TrainSetNumber_TrainSet_3") +
           Err(1, "Orientation_Trainset_3") + "} } " + "doors { metadata { " +
           Err(1, "Deuren links vrijgegeven") + Err(1, "Deuren rechts vrijgegeven") + "} } " +
           "inside_temperatures { key: 1 value { " + "upper_deck { we_1 { metadata { " +
           Err(1, "1Temp. boven WE1 0.5 degC/bit") + "} } } lower_deck { we_2 { metadata { " +
           Err(1, "1Temp. beneden WE2 0.5 degC/bit") + "} } } } } " +
           "outside_temperatures { key: 1 value { metadata { " +
           Err(1, "1Buiten temperatuur 0.5 degC/bit") + "} } } " + "speeds { metadata { " +
           Err(1, "12A1_treinsnelheid") + "} cabin: 1 } " + "near_stop { metadata { " +
           Err(1, "Snelheid onder 5 km/h") + "} }",
       {"error getting measurement 'Destination_status' from measurement store",
        "error getting float measurement '12A1_treinsnelheid' from measurement store"}},
      {"destination missing, operational mode Gereed",
       {{"Operational_mode", "Gereed"}},
       nullptr,
       {"destination_name", "operational_mode"},
       "destination_name { metadata { " + Err(1, "Name") + "} } " +
           "operational_mode { metadata { " + kTime + "} operational_mode: Gereed }"},
      {"undefined operational mode 9 is No_mode without an error",
       {{"Operational_mode", "9"}},
       nullptr,
       {"operational_mode"},
       "operational_mode { metadata { " + kTime + "} operational_mode: No_mode }"},
      {"destination status by name",
       {{"Destination_status", "Bestemming_via_KOVA_in_opzending"}},
       nullptr,
       {"destination_status"},
       "destination_status { metadata { " + kTime + "} status: Bestemming_via_KOVA_in_opzending }"},
      {"flagged destination, status and mode keep their time",
       {{"Destination", "Utrecht", false},
        {"Destination_status", "Busy_in_opzending", false},
        {"Operational_mode", "Gereed", false}},
       nullptr,
       {"destination_name", "destination_status", "operational_mode"},
       "destination_name { metadata { " + kTime + Err(2, "Name") + "} } " +
           "destination_status { metadata { " + kTime + Err(2, "Destination_status") + "} } " +
           "operational_mode { metadata { " + kTime + Err(2, "Operational_mode") + "} }"},
      {"train-set numbers: 65535 fits, -1 and 2^32 do not",
       {{"TrainSetNumber_TrainSet_1", "65535"},
        {"Orientation_Trainset_1", "-1"},
        {"TrainSetNumber_TrainSet_2", "4294967296"},
        {"Orientation_Trainset_2", "1", false},
        {"Orientation_Trainset_3", "4294967295"}},
       nullptr,
       {"topology"},
       "topology { metadata { " + kTime + Err(3, "Orientation_Trainset_1") +
           Err(3, "TrainSetNumber_TrainSet_2") + Err(2, "Orientation_Trainset_2") +
           Err(1, "TrainSetNumber_TrainSet_3") + "} " +
           "train_set_number_train_set_1: 65535 orientation_train_set_3: 4294967295 }",
       {"failed to parse uint32 Orientation_Trainset_1 value: -1",
        "failed to parse uint32 TrainSetNumber_TrainSet_2 value: 4294967296"}},
      {"topology without a readable value has no time",
       {{"Destination", "Utrecht"}, {"TrainSetNumber_TrainSet_1", " 1"}},
       nullptr,
       {"topology"},
       "topology { metadata { " + Err(3, "TrainSetNumber_TrainSet_1") +
           Err(1, "Orientation_Trainset_1") + Err(1, "TrainSetNumber_TrainSet_2") +
           Err(1, "Orientation_Trainset_2") + Err(1, "TrainSetNumber_TrainSet_3") +
           Err(1, "Orientation_Trainset_3") + "} }",
       {"failed to parse uint32 TrainSetNumber_TrainSet_1 value:  1"}},
      {"doors: one readable, one not a boolean",
       {{"Door_left_released", "True"}, {"Door_right_released", "yes"}},
       nullptr,
       {"doors"},
       "doors { metadata { " + kTime + Err(3, "Deuren rechts vrijgegeven") +
           "} door_left_unlocked: true }",
       {"failed to parse boolean Door_right_released value: yes"}},
      {"doors: flagged and missing leave no time",
       {{"Door_left_released", "1", false}},
       nullptr,
       {"doors"},
       "doors { metadata { " + Err(2, "Deuren links vrijgegeven") +
           Err(1, "Deuren rechts vrijgegeven") + "} }"},
      {"near stop false is a value; flagged keeps the time",
       {{"Velocity_below_5_kmph", "0"}},
       nullptr,
       {"near_stop"},
       "near_stop { metadata { " + kTime + "} velocity_threshold_door_less_than_5_kmph: false }"},
      {"near stop flagged",
       {{"Velocity_below_5_kmph", "1", false}},
       nullptr,
       {"near_stop"},
       "near_stop { metadata { " + kTime + Err(2, "Snelheid onder 5 km/h") + "} }"},
      {"inside temperatures by cabin, deck and unit",
       {{"3Temp. boven WE1 0.5 degC/bit", "21.5"},
        {"3Temp. beneden WE2 0.5 degC/bit", "21.5", false},
        {"4Temp. midden WE1 0.5 degC/bit", "18"}},
       [](config::RollingStockMeasurements& m) {
         // Cabins 3 and 4 become map keys. The midden name yields an empty entry under key 4 even
         // though the store holds 18 for it. The name without a leading digit is only logged.
         m.Temperatures.Indoor = {"3Temp. boven WE1 0.5 degC/bit",
                                  "3Temp. beneden WE2 0.5 degC/bit",
                                  "4Temp. midden WE1 0.5 degC/bit", "Temp. boven WE1"};
       },
       {"inside_temperatures"},
       "inside_temperatures { key: 3 value { upper_deck { we_1 { metadata { " + kTime +
           "} value_deg_c: 21.5 } } lower_deck { we_2 { metadata { " + kTime +
           Err(2, "3Temp. beneden WE2 0.5 degC/bit") + "} } } } } " +
           "inside_temperatures { key: 4 value { } }",
       {"ignoring inside temparature - Temp. boven WE1"}},
      {"outside temperatures by cabin; unreadable is 0 with its time",
       {{"1Buiten temperatuur 0.5 degC/bit", "-3.25"},
        {"2Buiten temperatuur 0.5 degC/bit", "warm"}},
       [](config::RollingStockMeasurements& m) {
         // The map is keyed by cabin, so the configured order does not matter. "warm" fails float
         // parsing: its entry keeps the time with code 3, and the value stays at its default of 0,
         // which text form omits.
         m.Temperatures.Outdoor = {"2Buiten temperatuur 0.5 degC/bit", "Buiten temperatuur",
                                   "1Buiten temperatuur 0.5 degC/bit"};
       },
       {"outside_temperatures"},
       "outside_temperatures { key: 1 value { metadata { " + kTime + "} value_deg_c: -3.25 } } " +
           "outside_temperatures { key: 2 value { metadata { " + kTime +
           Err(3, "2Buiten temperatuur 0.5 degC/bit") + "} } }",
       {"ignoring outside temperature - Buiten temperatuur",
        "error converting measurement value '2Buiten temperatuur 0.5 degC/bit' to float: warm"}},
      {"speeds in configured order",
       {{"12A1_treinsnelheid", "87.25"}, {"22A1_treinsnelheid", "+Inf"}},
       [](config::RollingStockMeasurements& m) {
         // Output follows the configured order: 22A1 gives cabin 2 with "+Inf" read as inf, and
         // 12A1 gives cabin 1. 2A1 does not match and is skipped. 32A1 is missing, so it appears
         // as cabin 3 with code 1 and no time.
         m.Speeds = {"22A1_treinsnelheid", "2A1_treinsnelheid", "12A1_treinsnelheid",
                     "32A1_treinsnelheid"};
       },
       {"speeds"},
       "speeds { metadata { " + kTime + "} cabin: 2 value_km_h: inf } " + "speeds { metadata { " +
           kTime + "} cabin: 1 value_km_h: 87.25 } " + "speeds { metadata { " +
           Err(1, "32A1_treinsnelheid") + "} cabin: 3 }",
       {"ignoring speed - 2A1_treinsnelheid"}},
      {"no temperatures or speeds configured",
       {{"Destination", "Utrecht"}},
       [](config::RollingStockMeasurements& m) {
         // With empty lists, the map and repeated fields stay empty, so the expected text is empty
         // for all three compared parts.
         m.Temperatures = {};
         m.Speeds = {};
       },
       {"inside_temperatures", "outside_temperatures", "speeds"},
       ""},
  };
  // Each case gets a new store and a cleared capture, so neither values nor log counts carry over
  // between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    capture.Clear();
    config::RollingStockMeasurements m = ExampleMeasurements();
    if (c.configure) c.configure(m);
    measurements::Store caseStore;
    FillStore(caseStore, c.stored);

    // The configuration is fixed when the task is built, so each case needs its own task.
    // RetrieveData gives the message without building or sending it.
    rsi::RollingStockInformation got = detail::TaskInternals::RetrieveData(
        *NewTask(connection, metrics.Facade, caseStore, 60s, m));
    rsi::RollingStockInformation want;
    // A malformed expected text stops the test and shows the text, rather than comparing against a
    // partly parsed message.
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.want, &want)) << c.want;
    for (const std::string& part : c.parts) {
      ASSERT_NE(got.GetDescriptor()->FindFieldByName(part), nullptr) << part;
    }
    KeepParts(got, c.parts);
    // The differencer writes each mismatch into differences, which is printed when the comparison
    // fails.
    google::protobuf::util::MessageDifferencer differencer;
    std::string differences;
    differencer.ReportDifferencesToString(&differences);
    EXPECT_TRUE(differencer.Compare(want, got)) << differences;
    for (const std::string& line : c.logs) EXPECT_EQ(capture.Count(line), 1u) << line;
  }
}

// The warning is expected on every run, not once when the task is built. It carries an error field
// that names the pattern constant.
TEST_F(TaskTest, UnmatchedNamesAreLoggedWithTheExpressionOnEveryRun) {
  config::RollingStockMeasurements m = ExampleMeasurements();
  m.Temperatures.Indoor = {"Temp. boven WE1"};
  m.Temperatures.Outdoor = {"Buiten"};
  m.Speeds = {"snelheid"};
  auto task = Make(std::move(m));
  Fill({{"Destination", "Utrecht"}});
  // Two runs, so each warning must appear twice and two messages must be sent. The unmatched names
  // only drop their own entries.
  ASSERT_OK(task->Run(Context::Background()));
  ASSERT_OK(task->Run(Context::Background()));

  struct Want {
    std::string message;
    std::string error;
  };
  for (const Want& w : std::vector<Want>{
           {"ignoring inside temparature - Temp. boven WE1",
            "inside temperature 'Temp. boven WE1' does not match regex '" +
                std::string(kInsideTemperaturePattern) + "'"},
           {"ignoring outside temperature - Buiten",
            "outside temperature 'Buiten' does not match regex '" +
                std::string(kOutsideTemperaturePattern) + "'"},
           {"ignoring speed - snelheid",
            "speed 'snelheid' does not match regex '" + std::string(kSpeedPattern) + "'"},
       }) {
    // Counts every captured entry with this message, checking the level and error field of each
    // one.
    size_t seen = 0;
    for (const log::CapturedEntry& e : capture.Entries()) {
      if (e.Message != w.message) continue;
      ++seen;
      EXPECT_EQ(e.Level, log::Level::Warning);
      EXPECT_EQ(e.FieldText("error"), w.error);
    }
    EXPECT_EQ(seen, 2u) << w.message;
  }
  EXPECT_EQ(connection.SentMessages().size(), 2u);
}

// With no Fill call, the store is empty: Run still returns OK, no send is attempted and neither
// metric sample exists.
TEST_F(TaskTest, EmptyStoreSendsNothingAndRecordsNothing) {
  auto task = Make();
  EXPECT_OK(task->Run(Context::Background()));
  EXPECT_EQ(connection.Attempts(), 0u);
  EXPECT_EQ(SentCount("sent_ok"), 0);
  EXPECT_EQ(SentCount("sent_nok"), 0);
  EXPECT_EQ(
      capture.Count("measurements store is empty - skipping rolling stock information send task"),
      1u);
}

// Door_right_released is flagged, so the body file must hold its status-false error next to the
// readable values.
TEST_F(TaskTest, PublishesOneCompleteMessageOnTheOnBoardTopic) {
  auto task = Make();
  Fill({{"Destination", "Amsterdam Centraal"},
        {"Destination_status", "Bestemming_via_KOVA_in_opzending"},
        {"Operational_mode", "Dienstvaardig_met_bediende_cabine"},
        {"TrainSetNumber_TrainSet_1", "2401"},
        {"Orientation_Trainset_1", "1"},
        {"Door_left_released", "true"},
        {"Door_right_released", "false", false},
        {"1Temp. boven WE1 0.5 degC/bit", "21.5"},
        {"1Temp. beneden WE2 0.5 degC/bit", "19"},
        {"1Buiten temperatuur 0.5 degC/bit", "-3.25"},
        {"12A1_treinsnelheid", "87.25"},
        {"Velocity_below_5_kmph", "false"}});
  // Taken before Run so that the message's creation time can be bounded on both sides.
  const auto before = std::chrono::system_clock::now();
  ASSERT_OK(task->Run(Context::Background()));

  auto sent = connection.SentMessages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Name, "plo-dorn-rollingstock-information");
  EXPECT_EQ(sent[0].Address, "pubsub/kova/onrsu/dorntcms/rollingstockinformation.v1");
  ASSERT_TRUE(sent[0].Options);
  EXPECT_EQ(sent[0].Options->Name, "plo-dorn-rollingstock-information");
  // The link is opened with unsettled-state durability on both the source and target side.
  EXPECT_EQ(sent[0].Options->Durability, amqp::TerminusDurability::UnsettledState);
  EXPECT_EQ(sent[0].Options->TargetDurability, amqp::TerminusDurability::UnsettledState);

  const proton::message& m = sent[0].Message;
  EXPECT_EQ(m.to(), sent[0].Address);
  EXPECT_EQ(m.subject(), sent[0].Address);
  // The 60s given to NewTask in Make, in milliseconds.
  EXPECT_EQ(m.ttl(), proton::duration(60000));
  EXPECT_EQ(m.priority(), 4);
  EXPECT_EQ(m.content_type(),
            "application/json; proto=xel_plo_dorn_interface.RollingStockInformation");
  EXPECT_EQ(proton::get<std::string>(m.properties().get("x-generated-by")), "plo_dorn");
  // Exactly one application property, so x-generated-by is the only one.
  EXPECT_EQ(m.properties().size(), 1u);
  // Creation time is kept in whole milliseconds, hence the 1ms slack. If before is 10.0007s and
  // the message is created at 10.0009s, it reads 10.000s, and 10.001s is still at least before.
  const auto created = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(m.creation_time().milliseconds()));
  EXPECT_GE(created + 1ms, before);
  EXPECT_LE(created, std::chrono::system_clock::now());

  const std::string body = proton::get<std::string>(m.body());
  EXPECT_EQ(body, ReadFile(PLO_TESTDATA_DIR "/message.json"));
  // The debug log carries the exact body that was sent.
  EXPECT_EQ(capture.Count("sending AMQP message with content: " + body), 1u);
  EXPECT_EQ(SentCount("sent_ok"), 1);
}

// Both failure runs record sent_nok and send nothing; clearing the failure restores normal sending
// on the next run.
TEST_F(TaskTest, BrokerOutageFailsRunsUntilItIsOver) {
  auto task = Make();
  Fill({{"Destination", "Utrecht"}});

  connection.SetOperational(amqp::ErrNoConnection);
  // While the connection is not operational, Run returns ErrNoConnection itself.
  EXPECT_THAT(task->Run(Context::Background()), IsError(amqp::ErrNoConnection));
  connection.SetOperational({});
  connection.FailSendsWith(amqp::testing::SendFailure(amqp::ErrAMQPError));
  // A send failing with ErrAMQPError makes Run return an error that matches ErrSend.
  EXPECT_THAT(task->Run(Context::Background()), IsError(amqp::ErrSend));
  EXPECT_EQ(SentCount("sent_nok"), 2);
  EXPECT_EQ(connection.SentMessages().size(), 0u);

  connection.FailSendsWith({});
  EXPECT_OK(task->Run(Context::Background()));
  EXPECT_EQ(connection.SentMessages().size(), 1u);
  EXPECT_EQ(SentCount("sent_ok"), 1);
}

// For each configured name, Run either sends one message or fails with a recorded sent_nok. A name
// is never the reason Run crashes or hangs.
TEST_F(TaskTest, AnyConfiguredNameGivesAMessageOrAnError) {
  // 65536 'x' characters, used as a store name, an info name and a name that fails every pattern.
  const std::string huge(1 << 16, 'x');
  struct Case {
    std::string title;
    std::function<void(config::RollingStockMeasurements&)> configure;
    bool sent;
  };
  for (const Case& c : std::vector<Case>{
           {"very long names",
            [&](config::RollingStockMeasurements& m) {
              m.DoorLeftUnlocked = {.Measurement = huge, .InfoName = huge};
              m.Temperatures.Indoor = {huge, "1Temp. boven WE1 0.5 degC/bit" + huge};
              m.Speeds = {huge};
            },
            true},
           {"names that are not UTF-8 but are not written",
            [](config::RollingStockMeasurements& m) {
              // The store name is never written into the message, so its invalid byte does not
              // reach the body.
              m.DoorLeftUnlocked.Measurement = "Door\xff";           // reported under its info name
              m.Temperatures.Outdoor = {"1Buiten\xc3 temperatuur"};  // does not match
            },
            true},
           {"an info name that is not UTF-8",
            [](config::RollingStockMeasurements& m) {
              // The info name is written into the error description of the missing right door, so
              // building the body fails on its bytes.
              m.DoorRightUnlocked.InfoName = "rechts\xff";
            },
            false},
           {"empty names",
            [](config::RollingStockMeasurements& m) {
              // Both the store name and the info name are empty; the empty speed name is still
              // sent.
              m.DoorLeftUnlocked = {};
              m.Speeds = {""};
            },
            true},
       }) {
    SCOPED_TRACE(c.title);
    config::RollingStockMeasurements m = ExampleMeasurements();
    c.configure(m);
    auto task = Make(std::move(m));
    Fill({{"Destination", "Utrecht"}});
    // The fixture's connection and metrics are shared by every case, so the checks compare counts
    // before and after this run.
    const size_t before = connection.SentMessages().size();
    const double nok = SentCount("sent_nok");
    Error err = task->Run(Context::Background());
    EXPECT_EQ(connection.SentMessages().size(), before + (c.sent ? 1 : 0));
    if (c.sent) {
      EXPECT_OK(err);
    } else {
      EXPECT_THAT(err.Message(), HasSubstr("string is not valid UTF-8"));
      EXPECT_EQ(SentCount("sent_nok"), nok + 1);
    }
  }
}

}  // namespace
}  // namespace plo::rollingstock_information
