// Test and benchmark support: realistic TCMS request bodies, built deterministically.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace plo::proto::testing {

// Shares of the value kinds in a generated snapshot, out of kKindCycle consecutive measurements:
// half analog, a third digital, the rest string, unsigned and signed in turn.
inline constexpr std::size_t kKindCycle = 6;
inline constexpr std::size_t kAnalogPerCycle = 3;
inline constexpr std::size_t kDigitalPerCycle = 2;
inline constexpr std::size_t kOtherKinds = 3;
// The measurement count of the benchmark body.
inline constexpr std::size_t kRealisticMeasurementCount = 1000;

// A v2 measurement snapshot as TCMS sends it to /cc/v2/plo/measurements: a header, the model
// version, count measurements named like TCMS signals with every third status false, enumeration
// names for the operational mode and destination status, a destination and a topology. 64-bit
// values are written as JSON strings, as the canonical encoder does.
inline std::string MakeMeasurementsV2Body(std::size_t count = kRealisticMeasurementCount) {
  std::string body;
  auto out = std::back_inserter(body);
  fmt::format_to(out,
                 R"({{"header":{{"BerichtID":"PLO-{:06}","TrainsetNumber":2417,)"
                 R"("protocolVersion":"2.0","DateAndTime":"2024-03-05T08:09:10.123+01",)"
                 R"("SequenceNumber":4711}},"modelVersion":2,"measurements":[)",
                 count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) body.push_back(',');
    const std::size_t slot = i % kKindCycle;
    const bool status = i % 3 != 2;
    if (slot < kAnalogPerCycle) {
      fmt::format_to(out, R"({{"Name":"CAB{}_HVAC_TEMP_SENSOR_{:04}","AnalogValue":{}.{},)",
                     i % 2 + 1, i, static_cast<int>(i % 97) - 40, i % 10);
    } else if (slot < kAnalogPerCycle + kDigitalPerCycle) {
      fmt::format_to(out, R"({{"Name":"DOOR_{:02}_RELEASE_STATE_{:04}","DigitalValue":{},)", i % 24,
                     i, i % 4 == 0 ? "true" : "false");
    } else {
      switch ((i / kKindCycle) % kOtherKinds) {
        case 0:
          fmt::format_to(out,
                         R"({{"Name":"PIS_DESTINATION_TEXT_{:04}","StringValue":"Amsterdam C {}",)",
                         i, i);
          break;
        case 1:
          fmt::format_to(out, R"({{"Name":"ENERGY_METER_WH_{:04}","UnsignedValue":"{}",)", i,
                         std::uint64_t{1234567890123} + i);
          break;
        default:
          fmt::format_to(out, R"({{"Name":"TRACTION_FORCE_N_{:04}","SignedValue":"{}",)", i,
                         -static_cast<std::int64_t>(i * 1000));
          break;
      }
    }
    fmt::format_to(out, R"("Status":{}}})", status ? "true" : "false");
  }
  body.append(
      R"(],"OperationalMode":"Dienstvaardig_met_bediende_cabine",)"
      R"("DestinationStatus":"Bestemming_via_KOVA_in_opzending","Destination":"Amsterdam Centraal",)"
      R"("topology":{"TrainSetNumberTrainSet1":2417,"OrientationTrainset1":1,)"
      R"("TrainSetNumberTrainSet2":2421,"OrientationTrainset2":2}})");
  return body;
}

}  // namespace plo::proto::testing
