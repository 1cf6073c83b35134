/*
 * Checks each calculator end to end: a hand-made measurement map and the fixed time kTime go into
 * CalculateState, the record is marshalled inside a PUT envelope, the varying generation time is
 * blanked, and the whole JSON text is compared. When calculation or marshalling fails, the error
 * text is compared instead. Each test is a table of calculator, map and wanted text run in one
 * loop, so a new case is one more row. The stored-text parsers are tested last, down to which
 * spellings they accept.
 */
#include "internal/vq/calculators.h"

#include <gtest/gtest.h>

#include <regex>

#include "lib/vqclient/envelope.h"

namespace plo::vq {
namespace {

using namespace std::chrono;
using measurements::Measurement;

// Every calculator gets this number, and Header() hard-codes the same digits, so changing one
// means changing the other.
const std::string kRSN = "2401";
// 2025-01-02 03:04:05.678 two hours east of UTC: written with those clock fields.
const vqclient::PseudoIso8601Time kTime{
    .Time = sys_days(year(2025) / 1 / 2) + 1h + 4min + 5s + 678ms, .Offset = 2h};
// The UTC instant 01:04:05.678 plus the two-hour Offset gives the clock fields 03:04:05.678. The
// expected text carries those local fields with a Z suffix, so records write local clock fields
// rather than converting to UTC.
constexpr const char* kTimeText = "2025-01-02T03:04:05.678Z";
// The header's time of generation varies: it is replaced by this before comparing.
constexpr const char* kGenerated = "GENERATED";

class CalculatorsTest : public ::testing::Test {
 protected:
  // The message's JSON with the time of generation replaced, or the error text.
  static std::string Calculate(const StateCalculator& calculator, const MeasurementMap& m) {
    // A failed calculation becomes text so that table rows can expect errors; the "error: " prefix
    // tells it apart from marshal failures.
    Result<MessagePtr> message = calculator.CalculateState(m, kTime);
    if (!message) return "error: " + message.error().Message();
    const vqclient::Envelope envelope{.Path = "/", .Method = "PUT", .Message = *message};
    // Marshalling can fail after a successful calculation, as with a NaN or infinite value, hence
    // its own prefix.
    Result<std::string> json = envelope.Marshal();
    if (!json) return "marshal error: " + json.error().Message();
    // Static, so the pattern is built once. Only timeOfGeneration is replaced; timeOfMeasurement
    // and stateTime come from kTime and are compared exactly.
    static const std::regex kGenerationTime(R"("timeOfGeneration":"[^"]*")");
    return std::regex_replace(*json, kGenerationTime,
                              std::string("\"timeOfGeneration\":\"") + kGenerated + "\"");
  }

  // Must match KWLHeader::WriteJSON key for key: rollingStockNumber before timeOfGeneration, with
  // the placeholder that Calculate substitutes.
  static std::string Header() {
    return std::string(R"("KWL-Header":{"rollingStockNumber":"2401","timeOfGeneration":")") +
           kGenerated + "\"}";
  }
};

TEST_F(CalculatorsTest, ExternalDisplayTextAndTravelInformationSwitch) {
  const auto text = NewExternalDisplayTextCalculator({"Destination"}, kRSN);
  const auto sw = NewTravelInformationSwitchCalculator({"Destination_status"}, kRSN);
  // The needed list is the configured list as given, here one name.
  EXPECT_EQ(text->GetMeasurementsNeeded(), std::vector<std::string>{"Destination"});
  struct Case {
    const StateCalculator* calculator;
    MeasurementMap measurements;
    std::string want;
  };
  const Case cases[] = {
      {text.get(),
       {{"Destination", {"Utrecht <Centraal>", false}}},
       "{" + Header() + R"(,"ExternalDisplayTextValue":{"timeOfMeasurement":")" + kTimeText +
           R"(","actualExternalDisplayText":"Utrecht \u003cCentraal\u003e"}})"},
      {text.get(), {}, "error: 'Destination' measurement not provided to calculate function"},
      {sw.get(),
       {{"Destination_status", {"Busy_niet_in_opzending", true}}},
       "{" + Header() + R"(,"TravelInformationSwitchValues":{"timeOfMeasurement":")" + kTimeText +
           R"(","switchValue":true}})"},
      {sw.get(),
       {{"Destination_status", {"Bestemming_via_KOVA_niet_in_opzending", true}}},
       "{" + Header() + R"(,"TravelInformationSwitchValues":{"timeOfMeasurement":")" + kTimeText +
           R"(","switchValue":true}})"},
      {sw.get(),
       {{"Destination_status", {"Busy_in_opzending", true}}},
       "{" + Header() + R"(,"TravelInformationSwitchValues":{"timeOfMeasurement":")" + kTimeText +
           R"(","switchValue":false}})"},
      {sw.get(), {}, "error: 'Destination_status' measurement not provided to calculate function"},
  };
  for (const Case& c : cases) EXPECT_EQ(Calculate(*c.calculator, c.measurements), c.want);
}

TEST_F(CalculatorsTest, DoorLockAndNearStop) {
  const auto doors = NewDoorLockStateCalculator("Door_left_released", "Door_right_released", kRSN);
  // This factory returns a Result because it checks the name count; ASSERT stops the test before
  // nearStop is dereferenced.
  auto nearStop = NewNearStopCalculator({"Velocity_below_5_kmph"}, kRSN);
  ASSERT_TRUE(nearStop.has_value());
  // Order follows the constructor arguments: left, then right.
  EXPECT_EQ(doors->GetMeasurementsNeeded(),
            (std::vector<std::string>{"Door_left_released", "Door_right_released"}));
  // Every state value carries source TCMS, kTime as stateTime and validity true, even where the
  // store's status flag was false.
  const auto value = [](const char* name, const char* v) {
    return std::string(R"({"source":"TCMS","stateTime":")") + kTimeText + R"(","name":")" + name +
           R"(","value":")" + v + R"(","validity":true})";
  };
  struct Case {
    const StateCalculator* calculator;
    MeasurementMap measurements;
    std::string want;
  };
  // Traced: "true" gives Unlocked and "0" gives Locked; "yes" fails the bool parser; "F" is
  // accepted; a missing door names itself and lists the present entries in FormatMeasurements
  // form; near stop "True" gives Stopped and "false" gives Rolling.
  const Case cases[] = {
      // A false status is still used: only the text counts.
      {doors.get(),
       {{"Door_left_released", {"true", false}}, {"Door_right_released", {"0", true}}},
       "{" + Header() + R"(,"StateDeterminationValues":[)" + value("DoorLeft", "Unlocked") + "," +
           value("DoorRight", "Locked") + "]}"},
      {doors.get(),
       {{"Door_left_released", {"yes", true}}, {"Door_right_released", {"0", true}}},
       "error: strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {doors.get(),
       {{"Door_right_released", {"0", true}}},
       "error: need measurement 'Door_left_released' to determine door left state but it wasn't "
       "present in measurements map[Door_right_released:{0 true}]"},
      {doors.get(),
       {{"Door_left_released", {"F", true}}},
       "error: need measurement 'Door_right_released' to determine door right state but it "
       "wasn't present in measurements map[Door_left_released:{F true}]"},
      {nearStop->get(),
       {{"Velocity_below_5_kmph", {"True", true}}},
       "{" + Header() + R"(,"StateDeterminationValues":[)" + value("NearStop", "Stopped") + "]}"},
      {nearStop->get(),
       {{"Velocity_below_5_kmph", {"false", true}}},
       "{" + Header() + R"(,"StateDeterminationValues":[)" + value("NearStop", "Rolling") + "]}"},
      {nearStop->get(),
       {},
       "error: need measurement 'Velocity_below_5_kmph' to determine near stop but it wasn't "
       "present in measurements map[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(Calculate(*c.calculator, c.measurements), c.want);
}

// An empty list and a two-name list both fail, and the count in the message is the list size, 0
// and 2.
TEST_F(CalculatorsTest, NearStopNeedsExactlyOneName) {
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}}) {
    auto calculator = NewNearStopCalculator(names, kRSN);
    ASSERT_FALSE(calculator.has_value());
    EXPECT_EQ(calculator.error().Message(),
              "expected exactly 1 needed measurement for near stop calculator but got " +
                  std::to_string(names.size()));
  }
}

TEST_F(CalculatorsTest, AveragesWithMetadata) {
  const auto inside = NewInsideTemperatureCalculator({"t1", "t2", "t3"}, kRSN);
  const auto outside = NewOutsideTemperatureCalculator({"o"}, kRSN);
  const auto speed = NewSpeedOverGroundCalculator({"s"}, kRSN);
  // These records leave source and reliability empty and both accuracies zero; only the
  // measurement time and the location vary, "1" inside, "3/6" outside and "1/2" for speed.
  const auto meta = [](const char* location) {
    return std::string(R"("MeasurementMetaData":{"source":"","timeOfMeasurement":")") + kTimeText +
           R"(","measurementAccuracy":0,"measurementReliability":"","sourceAccuracy":0,)"
           R"("locationInRollingStock":")" +
           location + "\"}";
  };
  struct Case {
    const StateCalculator* calculator;
    MeasurementMap measurements;
    std::string want;
  };
  // t3 is absent, so the average is (20.5 + 21) / 2 = 20.75: absent names are skipped, and only an
  // empty map fails. NaN and +Inf parse and calculate, then fail in Marshal. "1.5e+02" is written
  // back as 150.
  const Case cases[] = {
      // Two of three configured names in the store: their average.
      {inside.get(),
       {{"t1", {"20.5", true}}, {"t2", {"21", true}}},
       "{" + Header() + R"(,"InsideTemperatureValues":{"temperature":20.75,)" + meta("1") + "}}"},
      {inside.get(), {}, "error: no measurement values present"},
      {inside.get(),
       {{"t1", {"warm", true}}},
       "error: strconv.ParseFloat: parsing \"warm\": invalid syntax"},
      {inside.get(), {{"t1", {"NaN", true}}}, "marshal error: json: unsupported value: NaN"},
      {outside.get(),
       {{"o", {"-3.5", true}}},
       "{" + Header() + R"(,"OutsideTemperatureValues":{"temperature":-3.5,)" + meta("3/6") + "}}"},
      {speed.get(),
       {{"s", {"1.5e+02", true}}},
       "{" + Header() + R"(,"SpeedOverGroundValues":{"rollingStockSpeedOverGround":150,)" +
           meta("1/2") + "}}"},
      {speed.get(), {{"s", {"+Inf", true}}}, "marshal error: json: unsupported value: +Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(Calculate(*c.calculator, c.measurements), c.want);
}

TEST_F(CalculatorsTest, RollingStockComposition) {
  const auto calculator = NewRollingStockCompositionCalculator(kRSN);
  const std::vector<std::string> names = calculator->GetMeasurementsNeeded();
  // Seven names: the operational mode, then three train-set numbers and three orientations, in the
  // order shown by the missing-measurement error below.
  ASSERT_EQ(names.size(), 7u);
  EXPECT_EQ(names.front(), "Operational_mode");
  // Fills all seven names with status true; sets and orientations each need three entries, since i
  // runs 0 to 2.
  const auto composition = [](const char* mode, std::vector<const char*> sets,
                              std::vector<const char*> orientations) {
    MeasurementMap m{{"Operational_mode", {mode, true}}};
    for (int i = 0; i < 3; ++i) {
      m["TrainSetNumber_TrainSet_" + std::to_string(i + 1)] = {sets[i], true};
      m["Orientation_Trainset_" + std::to_string(i + 1)] = {orientations[i], true};
    }
    return m;
  };
  const auto unit = [](const char* number, int sort, const char* a, bool aOp, const char* b,
                       bool bOp) {
    return std::string(R"({"rollingStockNumber":")") + number + R"(","sortingNumber":)" +
           std::to_string(sort) + R"(,"cabA":")" + a + R"(","cabAOperated":)" +
           (aOp ? "true" : "false") + R"(,"cabB":")" + b + R"(","cabBOperated":)" +
           (bOp ? "true" : "false") + "}";
  };
  // Units are comma-joined inside the RollingStockUnitInComposition array, which follows
  // timeOfMeasurement and source TCMS.
  const auto message = [](const std::vector<std::string>& units) {
    std::string joined;
    for (const auto& u : units) joined += (joined.empty() ? "" : ",") + u;
    return "{" + Header() + R"(,"RollingStockComposition":{"timeOfMeasurement":")" + kTimeText +
           R"(","source":"TCMS","RollingStockUnitInComposition":[)" + joined + "]}}";
  };
  // Under this mode, orientation 17 on the front unit marks its cab A operated; with "Gereed" the
  // same orientations mark no cab.
  const char* operational = "Dienstvaardig_met_bediende_cabine";
  struct Case {
    const char* name;
    MeasurementMap measurements;
    std::string want;
  };
  // Traced: orientation 1 gives cab1/cab2, 2 and 18 give cab2/cab1, and 0 gives unknown for both;
  // a third train set of 0 is dropped and its orientation never read, while a middle 0 stays a
  // unit; 33369 becomes 601 (33369 - 32768) and -1 stays -1; orientation 16 and a non-numeric set
  // fail.
  const Case cases[] = {
      {"601, 602 and 0: two units, the third orientation never read",
       composition(operational, {"601", "602", "0"}, {"1", "2", "3"}),
       message({unit("601", 1, "cab1", false, "cab2", false),
                unit("602", 2, "cab2", false, "cab1", false)})},
      {"middle train set 0 is still a unit",
       composition(operational, {"601", "0", "603"}, {"1", "0", "1"}),
       message({unit("601", 1, "cab1", false, "cab2", false),
                unit("0", 2, "unknown", false, "unknown", false),
                unit("603", 3, "cab1", false, "cab2", false)})},
      {"17, 1, 1 in service: the front cab A is operated",
       composition(operational, {"601", "602", "603"}, {"17", "1", "1"}),
       message({unit("601", 1, "cab1", true, "cab2", false),
                unit("602", 2, "cab1", false, "cab2", false),
                unit("603", 3, "cab1", false, "cab2", false)})},
      {"1, 17, 1 in service: an operated cab in the middle clears all",
       composition(operational, {"601", "602", "603"}, {"1", "17", "1"}),
       message({unit("601", 1, "cab1", false, "cab2", false),
                unit("602", 2, "cab1", false, "cab2", false),
                unit("603", 3, "cab1", false, "cab2", false)})},
      {"17, 1, 1 out of service: nothing operated",
       composition("Gereed", {"601", "602", "603"}, {"17", "1", "1"}),
       message({unit("601", 1, "cab1", false, "cab2", false),
                unit("602", 2, "cab1", false, "cab2", false),
                unit("603", 3, "cab1", false, "cab2", false)})},
      {"18 at the back: cab A of the back unit operated clears all",
       composition(operational, {"601", "602", "603"}, {"1", "1", "18"}),
       message({unit("601", 1, "cab1", false, "cab2", false),
                unit("602", 2, "cab1", false, "cab2", false),
                unit("603", 3, "cab2", false, "cab1", false)})},
      {"train-set number modulo 32768",
       composition(operational, {"33369", "-1", "0"}, {"2", "0", "0"}),
       message({unit("601", 1, "cab2", false, "cab1", false),
                unit("-1", 2, "unknown", false, "unknown", false)})},
      {"orientation 16 fails", composition(operational, {"601", "602", "603"}, {"16", "1", "1"}),
       "error: couldn't determine cabs from unmapped orientation value '16'"},
      {"unreadable train-set number fails",
       composition(operational, {"six", "602", "603"}, {"1", "1", "1"}),
       "error: strconv.Atoi: parsing \"six\": invalid syntax"},
      {"a missing measurement fails", MeasurementMap{{"Operational_mode", {"Gereed", true}}},
       "error: not all expected measurements [Operational_mode TrainSetNumber_TrainSet_1 "
       "TrainSetNumber_TrainSet_2 TrainSetNumber_TrainSet_3 Orientation_Trainset_1 "
       "Orientation_Trainset_2 Orientation_Trainset_3] are present: map[Operational_mode:{Gereed "
       "true}]"},
  };
  // c.name is streamed into the failure message so a failing row can be told apart.
  for (const Case& c : cases) EXPECT_EQ(Calculate(*calculator, c.measurements), c.want) << c.name;
}

TEST(ParseStoredTexts, BoolFloatInt) {
  // Accepted: 1, t, T, TRUE, true and True, and the matching false spellings; mixed case like
  // tRUE, a leading space, empty text and yes fail.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBool(t), false) << t;
  }
  for (const char* t : {"yes", "", "tRUE", " true"}) EXPECT_FALSE(ParseBool(t).has_value()) << t;

  // A sign and an exponent are accepted and NaN and ±Inf parse, but trailing text, a leading
  // space, a doubled sign and the out-of-range 1e999 fail.
  EXPECT_EQ(ParseFloat("21.5"), 21.5);
  EXPECT_EQ(ParseFloat("+2e3"), 2000);
  EXPECT_EQ(ParseFloat("-0.25"), -0.25);
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  EXPECT_TRUE(std::isinf(*ParseFloat("Inf")));
  EXPECT_TRUE(std::isinf(*ParseFloat("-Inf")));
  for (const char* t : {"", "abc", "1.5x", "--1", " 1", "1e999"}) {
    EXPECT_FALSE(ParseFloat(t).has_value()) << t;
  }

  // A plus sign is accepted; a decimal point and a value beyond the int64_t range fail.
  EXPECT_EQ(ParseInt("601"), 601);
  EXPECT_EQ(ParseInt("+7"), 7);
  EXPECT_EQ(ParseInt("-7"), -7);
  for (const char* t : {"", "1.0", "x", "99999999999999999999"}) {
    EXPECT_FALSE(ParseInt(t).has_value()) << t;
  }
}

}  // namespace
}  // namespace plo::vq
