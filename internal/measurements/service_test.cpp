/*
 * Tests the measurement service against a fake AMQP connection, test metrics and a real Store.
 * Each test builds a snapshot through the fixture, hands it to StoreMeasurements, then checks what
 * the store holds, which lines the log capture counted, or what the metrics registry exposes. The
 * fixture maps only CAB1_SPEED and Destination, so any other name shows the unmapped path. No
 * enumeration files are given, so no test here sends to shore.
 */
#include "internal/measurements/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/amqp/testing/fake_connection.h"
#include "lib/base/context.h"
#include "lib/base/testing/error_matchers.h"
#include "lib/base/waitgroup.h"
#include "lib/logging/testing/capture.h"
#include "lib/metrics/metrics.h"
#include "lib/metrics/prometheus/registry.h"
#include "lib/metrics/testing/test_metrics.h"

namespace plo::measurements {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Written at offset +01, so the store's snapshot time becomes 07:09:10.123 on the system clock, as
// the first storing test expects.
constexpr std::string_view kTime = "2024-03-05T08:09:10.123+01";

// Turns a missing key into "<absent>", so a test can compare presence and value in one EXPECT_EQ.
std::string Value(const Store& store, std::string_view key) {
  auto m = store.GetMeasurement(key);
  return m ? m->Value : "<absent>";
}

class ServiceTest : public ::testing::Test {
 protected:
  metrics::testing::TestMetrics metrics;
  amqp::testing::FakeConnection connection;
  Store store;
  // Rolling stock number 2417 gives the address checked below. The 30s expiry and the empty file
  // list only matter for sending, which these tests do not exercise.
  std::unique_ptr<Service> service =
      NewService(connection, metrics.Facade, {},
                 {{"CAB1_SPEED", "Speed"}, {"Destination", "DestinationText"}}, store, "2417", 30s);

  // Every fixed field gets a nonempty value, and trainset 1 is set. Trainsets 2 and 3 stay zero
  // unless a test changes them, which exercises the zero-number case.
  Measurements Snapshot(std::vector<Entry> entries) const {
    Measurements m;
    m.DateAndTime = kTime;
    m.Entries = std::move(entries);
    m.Destination = "Amsterdam Centraal";
    m.DestinationStatus = "Busy_in_opzending";
    m.OperationalMode = "Gereed";
    m.TrainSetNumber1 = 2417;
    m.OrientationTrainset1 = 1;
    return m;
  }
};

TEST_F(ServiceTest, NewServiceMakesTheAddressFromTheRollingStockNumber) {
  EXPECT_EQ(service->Address(), "pubsub/kova/toshore/2417/plo/measurements.v1");
  EXPECT_EQ(GetMeasurementsAddress("9999"), "pubsub/kova/toshore/9999/plo/measurements.v1");
}

TEST_F(ServiceTest, AbsentSnapshotDoesNothing) {
  const auto before = store.GetLastMeasurementTime();
  EXPECT_OK(service->StoreMeasurements(nullptr));
  EXPECT_TRUE(store.IsEmpty());
  EXPECT_EQ(store.GetLastMeasurementTime(), before);
}

TEST_F(ServiceTest, StoresEveryValueUnderItsChannelNameWithItsStatus) {
  Measurements m = Snapshot({
      {"CAB1_SPEED", 1500000.0f, true},
      {"DOOR_1", false, true},
      {"TEXT", std::string_view("Utrecht"), false},
      {"ENERGY", uint64_t{1234567890123}, true},
      {"FORCE", int64_t{-5}, true},
  });
  // A zero trainset number is stored with status false, while its nonzero orientation stays valid.
  // The expectations for trainset 3 show the same rule for an all-zero trainset.
  m.TrainSetNumber2 = 0;
  m.OrientationTrainset2 = 2;
  ASSERT_OK(service->StoreMeasurements(&m));

  struct Want {
    std::string key;
    Measurement measurement;
  };
  // The float 1500000.0f is expected as "1.5e+06". Each key is checked separately, so a failure
  // names the key that went wrong.
  const std::vector<Want> wants = {
      {"Speed", {"1.5e+06", true}},  // mapped: only under the channel name
      {"DOOR_1", {"false", true}},   // unmapped: under the morak name
      {"TEXT", {"Utrecht", false}},
      {"ENERGY", {"1234567890123", true}},
      {"FORCE", {"-5", true}},
      {"DestinationText", {"Amsterdam Centraal", true}},  // fixed names are mapped too
      {"Destination_status", {"Busy_in_opzending", true}},
      {"Operational_mode", {"Gereed", true}},
      {"TrainSetNumber_TrainSet_1", {"2417", true}},
      {"Orientation_Trainset_1", {"1", true}},
      {"TrainSetNumber_TrainSet_2", {"0", false}},  // zero: stored, not valid
      {"Orientation_Trainset_2", {"2", true}},
      {"TrainSetNumber_TrainSet_3", {"0", false}},
      {"Orientation_Trainset_3", {"0", false}},
  };
  for (const Want& w : wants) {
    auto got = store.GetMeasurement(w.key);
    ASSERT_OK(got) << w.key;
    EXPECT_EQ(*got, w.measurement) << w.key;
  }
  // A mapped value is stored only under its channel name, never also under the MORAK name. This
  // holds for entries and for the fixed Destination field alike.
  EXPECT_FALSE(store.GetMeasurement("CAB1_SPEED"));
  EXPECT_FALSE(store.GetMeasurement("Destination"));
  // 08:09:10.123 at +01 is 07:09:10.123 UTC, so the parsed offset is applied rather than ignored.
  EXPECT_EQ(store.GetLastMeasurementTime(),
            std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + 7h + 9min + 10s + 123ms);
}

// Snapshots usually repeat their names in the same order; a name that moves keeps its own
// channel name.
TEST_F(ServiceTest, NamesThatChangePlaceKeepTheirChannelNames) {
  Measurements first = Snapshot({{"CAB1_SPEED", 1.0f, true}, {"DOOR_1", true, true}});
  ASSERT_OK(service->StoreMeasurements(&first));
  // Positions 0 and 1 now hold each other's names. The remembered name at each position no longer
  // matches, so each entry must be looked up again instead of inheriting its neighbour's channel.
  Measurements swapped = Snapshot({{"DOOR_1", false, true}, {"CAB1_SPEED", 2.0f, true}});
  ASSERT_OK(service->StoreMeasurements(&swapped));
  EXPECT_EQ(Value(store, "Speed"), "2");
  EXPECT_EQ(Value(store, "DOOR_1"), "false");
  // CAB2_SPEED sits where CAB1_SPEED was remembered but has no mapping, so it is stored under its
  // own name. CAB1_SPEED, now at position 1, still lands on Speed.
  Measurements renamed = Snapshot({{"CAB2_SPEED", 3.0f, true}, {"CAB1_SPEED", 4.0f, true}});
  ASSERT_OK(service->StoreMeasurements(&renamed));
  EXPECT_EQ(Value(store, "CAB2_SPEED"), "3");
  EXPECT_EQ(Value(store, "Speed"), "4");
  EXPECT_EQ(Value(store, "CAB1_SPEED"), "<absent>");
}

TEST_F(ServiceTest, EmptyTextsAreNotStoredAndKeepThePreviousValue) {
  Measurements first = Snapshot({{"TEXT", std::string_view("Utrecht"), true}});
  ASSERT_OK(service->StoreMeasurements(&first));
  // The empty text and the empty Destination are skipped and logged. DestinationStatus is skipped
  // as well, so all three keep the first snapshot's values.
  Measurements second = Snapshot({{"TEXT", std::string_view(""), false}});
  second.Destination = "";
  second.DestinationStatus = "";
  log::Capture capture;
  ASSERT_OK(service->StoreMeasurements(&second));
  EXPECT_EQ(store.GetMeasurement("TEXT").value(), (Measurement{"Utrecht", true}));
  EXPECT_EQ(store.GetMeasurement("DestinationText").value(),
            (Measurement{"Amsterdam Centraal", true}));
  EXPECT_EQ(store.GetMeasurement("Destination_status").value(),
            (Measurement{"Busy_in_opzending", true}));
  EXPECT_EQ(capture.Count("empty value for measurement TEXT - not storing"), 1u);
  EXPECT_EQ(capture.Count("empty value for measurement DestinationText - not storing"), 1u);
  // The Destination field is logged under its unmapped name before the mapping is applied, while
  // the skip message above uses the mapped name DestinationText.
  EXPECT_EQ(capture.Count("Store optional string Destination: "), 1u);
}

TEST_F(ServiceTest, UnparseableHeaderTimeStoresTheValuesAndKeepsTheSnapshotTime) {
  const auto before = store.GetLastMeasurementTime();
  Measurements m = Snapshot({{"DOOR_1", true, true}});
  m.DateAndTime = "2024-03-05 08:09:10Z";
  // A header time without 'T' fails to parse, yet the entry is still stored and the store's
  // snapshot time stays unchanged.
  Error err = service->StoreMeasurements(&m);
  EXPECT_EQ(err.Message(), "expected to be split in 2 on 'T' for timestamp: 2024-03-05 08:09:10Z");
  EXPECT_EQ(Value(store, "DOOR_1"), "true");
  EXPECT_EQ(store.GetLastMeasurementTime(), before);
}

TEST_F(ServiceTest, EntryWithoutANameIsSkippedAndReportedAfterTheTimeError) {
  Measurements m = Snapshot({
      {"DOOR_1", true, true},
      {"", 1.5f, true},
      {"DOOR_2", false, false},
      {"", std::string_view("x"), false},
  });
  m.DateAndTime = "";
  // The two nameless entries are skipped, and the named entries on either side of them are still
  // stored.
  Error err = service->StoreMeasurements(&m);
  // The cause matches ErrMeasurementWithoutName even though the joined message begins with the
  // time error.
  EXPECT_THAT(err, IsError(ErrMeasurementWithoutName));
  const std::vector<std::string> lines = {
      "expected to be split in 2 on 'T' for timestamp: ",
      "error while storing measurement { 0 1.5 true}: measurement didn't come with a name",
      "error while storing measurement { 2 x false}: measurement didn't come with a name",
  };
  // The joined message puts the time failure first, then one line per nameless entry in message
  // order, with newlines between them.
  EXPECT_EQ(err.Message(), fmt::format("{}", fmt::join(lines, "\n")));
  EXPECT_EQ(Value(store, "DOOR_1"), "true");
  EXPECT_EQ(Value(store, "DOOR_2"), "false");
  EXPECT_EQ(Value(store, ""), "<absent>");
}

TEST_F(ServiceTest, LogsTheMappingAndStoringAtDebugLevel) {
  Measurements m = Snapshot({{"CAB1_SPEED", 12.0f, true}, {"DOOR_1", true, true}});
  log::Capture capture;
  ASSERT_OK(service->StoreMeasurements(&m));
  // Only the unmapped name produces the missing-mapping message. Every captured line must be at
  // debug level, so a normal snapshot logs nothing above debug.
  EXPECT_EQ(capture.Count("Morak to channelname mapping not present for : 'DOOR_1'"), 1u);
  EXPECT_EQ(capture.Count("Morak to channelname mapping not present for : 'CAB1_SPEED'"), 0u);
  EXPECT_EQ(capture.Count("added measurement 'Speed' with value '12'"), 1u);
  EXPECT_EQ(capture.Count("added measurement 'DOOR_1' with value 'true'"), 1u);
  EXPECT_EQ(capture.Count("Store optional string Destination: Amsterdam Centraal"), 1u);
  EXPECT_EQ(capture.Count("Store optional string Operational_mode: Gereed"), 1u);
  for (const auto& e : capture.Entries()) EXPECT_EQ(e.Level, log::Level::Debug) << e.Message;
}

TEST_F(ServiceTest, CheckSequenceWarnsWithTheMeasurementsText) {
  log::Capture capture;
  // Going from 5 to 7 skips 6, which triggers exactly one warning naming both numbers.
  service->CheckSequence(5);
  service->CheckSequence(7);
  EXPECT_EQ(capture.Count("Measurements service received unexpected sequence number 7, last one "
                          "received was 5"),
            1u);
}

TEST_F(ServiceTest, RepublishesEveryTrainModeSeenWithOnlyTheCurrentOneAtOne) {
  // Builds one exposed line of the trainmode gauge in Prometheus text form. The surrounding
  // newlines keep it from matching only part of a line.
  auto gauge = [](std::string_view mode, int value) {
    return fmt::format("\ntrainmode{{source=\"TCMS\",trainmode=\"{}\"}} {}\n", mode, value);
  };
  // ModeB arrives twice in a row. ModeA must remain exposed at 0 after it stops being current, and
  // ModeB must appear once at 1.
  for (std::string_view mode : {"ModeA", "ModeB", "ModeB"}) {
    Measurements m = Snapshot({});
    m.OperationalMode = std::string(mode);
    ASSERT_OK(service->StoreMeasurements(&m));
  }
  const std::string text = metrics.Registry.Expose();
  EXPECT_THAT(text, HasSubstr(gauge("ModeA", 0)));
  EXPECT_THAT(text, HasSubstr(gauge("ModeB", 1)));
  EXPECT_EQ(Value(store, "Operational_mode"), "ModeB");
}

}  // namespace
}  // namespace plo::measurements
