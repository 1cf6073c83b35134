/*
 * Builds the state calculators that turn a map of named measurement texts into outgoing messages,
 * plus the text parsers they use. Each calculator gives the measurement names it needs and a
 * metric title. CalculateState reads the map, parses the values and returns a message. The message
 * header carries the rolling stock number and the time of generation, and the message also carries
 * the time of measurement passed in. The factory functions at the end pick the concrete class and
 * fix its title and, for averages, its location text.
 */
#include "internal/vq/calculators.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <charconv>
#include <cmath>
#include <optional>

#include "internal/vq/messages.h"
#include "lib/proto/enums.h"
#include "v1/helpers.pb.h"

namespace plo::vq {
namespace {

namespace v1 = tcms_kova_interface::v1;

constexpr std::string_view kSourceTCMS = "TCMS";
using measurements::kDestination;
using measurements::kDestinationStatus;
using measurements::kOperationalMode;
// A train-set number is written modulo this (signed remainder).
constexpr int64_t kTrainSetNumberModulus = 32768;

// Order matters here. Index 0 is the operational mode, 1 to 3 are the train-set numbers of
// positions 1 to 3, and 4 to 6 are their orientations, so position p reads entries p and p + 3.
const std::vector<std::string> kCompositionMeasurements = {
    std::string(kOperationalMode),
    std::string(measurements::kTrainSetNumber1),
    std::string(measurements::kTrainSetNumber2),
    std::string(measurements::kTrainSetNumber3),
    std::string(measurements::kOrientationTrainset1),
    std::string(measurements::kOrientationTrainset2),
    std::string(measurements::kOrientationTrainset3)};

// TimeOfGeneration is the moment the message is built, not the measurement time, which each
// calculator sets separately.
KWLHeader NewHeader(const std::string& rollingStockNumber) {
  return {.RollingStockNumber = rollingStockNumber, .TimeOfGeneration = PseudoIso8601Time::Now()};
}

Error NotProvided(std::string_view name) {
  return Error::New(fmt::format("'{}' measurement not provided to calculate function", name));
}

// The value texts read as numbers, averaged.
Result<double> CalculateAverageState(const MeasurementMap& measurements) {
  // Averages every entry of the given map, not only a configured list: the values "20" and "22.5"
  // give 21.25. An empty map, or any value that ParseFloat rejects, fails the whole average.
  if (measurements.empty()) return Fail(Error::New("no measurement values present"));
  double sum = 0;
  for (const auto& [name, measurement] : measurements) {
    Result<double> value = ParseFloat(measurement.Value);
    if (!value) return Fail(value.error());
    sum += *value;
  }
  return sum / static_cast<double>(measurements.size());
}

// M must offer Header, Value, and MetaData with TimeOfMeasurement and LocationInRollingStock. The
// three average factories below instantiate it.
template <typename M>
Result<MessagePtr> AverageMessage(const MeasurementMap& measurements, const PseudoIso8601Time& time,
                                  const std::string& rollingStockNumber,
                                  std::string_view locationInRollingStock) {
  Result<double> average = CalculateAverageState(measurements);
  if (!average) return Fail(average.error());
  auto message = std::make_shared<M>();
  message->Header = NewHeader(rollingStockNumber);
  message->Value = *average;
  message->MetaData.TimeOfMeasurement = time;
  message->MetaData.LocationInRollingStock = std::string(locationInRollingStock);
  return message;
}

// A calculator over a configured list of names.
class ListCalculator : public StateCalculator {
 public:
  ListCalculator(std::vector<std::string> names, std::string rollingStockNumber, std::string title)
      : names_(std::move(names)),
        rollingStockNumber_(std::move(rollingStockNumber)),
        title_(std::move(title)) {}
  // The list is returned by reference and lives as long as the calculator.
  const std::vector<std::string>& GetMeasurementsNeeded() const override { return names_; }
  std::string GetMetricTitle() const override { return title_; }

 protected:
  const std::vector<std::string> names_;
  const std::string rollingStockNumber_;
  const std::string title_;
};

class ExternalDisplayTextCalculator final : public ListCalculator {
 public:
  using ListCalculator::ListCalculator;
  Result<MessagePtr> CalculateState(const MeasurementMap& measurements,
                                    const PseudoIso8601Time& time) const override {
    // Looks up the fixed destination name, not the configured names, which only feed
    // GetMeasurementsNeeded. The value text is copied as it is.
    const auto destination = measurements.find(kDestination);
    if (destination == measurements.end()) return Fail(NotProvided(kDestination));
    auto message = std::make_shared<ExternalDisplayTextMessage>();
    message->Header = NewHeader(rollingStockNumber_);
    message->TimeOfMeasurement = time;
    message->ActualExternalDisplayText = destination->second.Value;
    return message;
  }
};

class TravelInformationSwitchCalculator final : public ListCalculator {
 public:
  using ListCalculator::ListCalculator;
  Result<MessagePtr> CalculateState(const MeasurementMap& measurements,
                                    const PseudoIso8601Time& time) const override {
    // These are function-local statics, so the two enum names are looked up once, on the first
    // call.
    static const std::string kBusy = proto::EnumName(v1::Busy_niet_in_opzending);
    static const std::string kViaKova = proto::EnumName(v1::Bestemming_via_KOVA_niet_in_opzending);
    const auto status = measurements.find(kDestinationStatus);
    if (status == measurements.end()) return Fail(NotProvided(kDestinationStatus));
    auto message = std::make_shared<TravelInformationSwitchMessage>();
    message->Header = NewHeader(rollingStockNumber_);
    message->TimeOfMeasurement = time;
    // True only when the status text equals one of those two enum names exactly. Any other text,
    // including an empty one, gives false.
    message->SwitchValue = status->second.Value == kBusy || status->second.Value == kViaKova;
    return message;
  }
};

// Every value is marked as coming from TCMS and as valid; only the name and the value vary.
StateDeterminationValue StateValue(const PseudoIso8601Time& time, std::string name,
                                   std::string value) {
  return {.Source = std::string(kSourceTCMS),
          .StateTime = time,
          .Name = std::move(name),
          .Value = std::move(value),
          .Validity = true};
}

class DoorLockStateCalculator final : public StateCalculator {
 public:
  DoorLockStateCalculator(std::string left, std::string right, std::string rollingStockNumber)
      : names_{std::move(left), std::move(right)},
        rollingStockNumber_(std::move(rollingStockNumber)) {}
  const std::vector<std::string>& GetMeasurementsNeeded() const override { return names_; }
  std::string GetMetricTitle() const override { return "door_lock_state"; }

  Result<MessagePtr> CalculateState(const MeasurementMap& measurements,
                                    const PseudoIso8601Time& time) const override {
    // The left side is checked first, so when both sides are missing or malformed only the left
    // error is returned.
    Result<bool> left = Unlocked(measurements, names_[0], "left");
    if (!left) return Fail(left.error());
    Result<bool> right = Unlocked(measurements, names_[1], "right");
    if (!right) return Fail(right.error());
    auto message = std::make_shared<StateDeterminationMessage>();
    message->Header = NewHeader(rollingStockNumber_);
    message->Values = {StateValue(time, "DoorLeft", *left ? "Unlocked" : "Locked"),
                       StateValue(time, "DoorRight", *right ? "Unlocked" : "Locked")};
    return message;
  }

 private:
  static Result<bool> Unlocked(const MeasurementMap& measurements, const std::string& name,
                               std::string_view side) {
    const auto found = measurements.find(name);
    if (found == measurements.end()) {
      return Fail(Error::New(
          fmt::format("need measurement '{}' to determine door {} state but it wasn't present in "
                      "measurements {}",
                      name, side, FormatMeasurements(measurements))));
    }
    // ParseBool decides the state: "1" or "true" means unlocked and "0" or "false" means locked.
    // Any other text fails the whole calculation.
    return ParseBool(found->second.Value);
  }

  const std::vector<std::string> names_;  // doorLeftUnlockedMeasurement, then the right one
  const std::string rollingStockNumber_;
};

class NearStopCalculator final : public ListCalculator {
 public:
  using ListCalculator::ListCalculator;
  Result<MessagePtr> CalculateState(const MeasurementMap& measurements,
                                    const PseudoIso8601Time& time) const override {
    // NewNearStopCalculator allows only one name, so the front element is that name.
    const std::string& nearStopMeasurment = names_.front();
    const auto found = measurements.find(nearStopMeasurment);
    if (found == measurements.end()) {
      return Fail(Error::New(fmt::format(
          "need measurement '{}' to determine near stop but it wasn't present in measurements {}",
          nearStopMeasurment, FormatMeasurements(measurements))));
    }
    Result<bool> stopped = ParseBool(found->second.Value);
    if (!stopped) return Fail(stopped.error());
    auto message = std::make_shared<StateDeterminationMessage>();
    message->Header = NewHeader(rollingStockNumber_);
    message->Values = {StateValue(time, "NearStop", *stopped ? "Stopped" : "Rolling")};
    return message;
  }
};

template <typename M>
class AverageCalculator final : public ListCalculator {
 public:
  AverageCalculator(std::vector<std::string> names, std::string rollingStockNumber,
                    std::string title, std::string_view location)
      : ListCalculator(std::move(names), std::move(rollingStockNumber), std::move(title)),
        location_(location) {}
  Result<MessagePtr> CalculateState(const MeasurementMap& measurements,
                                    const PseudoIso8601Time& time) const override {
    return AverageMessage<M>(measurements, time, rollingStockNumber_, location_);
  }

 private:
  // A view, not a copy; the factories below pass string literals, which outlive the calculator.
  const std::string_view location_;  // "locationInRollingStock"
};

struct Cabs {
  std::string_view cabA;
  bool cabAOperated;
  std::string_view cabB;
  bool cabBOperated;
};

// Maps an orientation code to the cab at side A, the cab at side B, and whether each is operated.
// 17 and 18 are 1 and 2 with cab A operated, and 0 leaves both cabs unknown. Any other code is an
// error.
Result<Cabs> GetCabsromOrientation(int64_t orientation) {
  switch (orientation) {
    case 0:
      return Cabs{"unknown", false, "unknown", false};
    case 1:
      return Cabs{"cab1", false, "cab2", false};
    case 2:
      return Cabs{"cab2", false, "cab1", false};
    case 17:
      return Cabs{"cab1", true, "cab2", false};
    case 18:
      return Cabs{"cab2", true, "cab1", false};
    default:
      return Fail(Error::New(fmt::format(
          "couldn't determine cabs from unmapped orientation value '{}'", orientation)));
  }
}

class RollingStockCompositionCalculator final : public StateCalculator {
 public:
  explicit RollingStockCompositionCalculator(std::string rollingStockNumber)
      : rollingStockNumber_(std::move(rollingStockNumber)) {}
  const std::vector<std::string>& GetMeasurementsNeeded() const override {
    return kCompositionMeasurements;
  }
  std::string GetMetricTitle() const override { return "rolling_stock_composition"; }

  Result<MessagePtr> CalculateState(const MeasurementMap& measurements,
                                    const PseudoIso8601Time& time) const override {
    // Only the count is compared. The lookups below assume that each of the seven names is a key,
    // so the map must hold exactly those names.
    if (measurements.size() != kCompositionMeasurements.size()) {
      return Fail(Error::New(fmt::format("not all expected measurements [{}] are present: {}",
                                         fmt::join(kCompositionMeasurements, " "),
                                         FormatMeasurements(measurements))));
    }
    // Only the back unit can come back empty, so the front and middle units are always set and are
    // dereferenced without a check below.
    std::array<std::optional<RollingStockUnitInComposition>, 3> units;
    for (int position = 1; position <= 3; ++position) {
      auto unit = GetRollingStockUnitWithTrainSetAndOrientation(measurements, position);
      if (!unit) return Fail(unit.error());
      units[position - 1] = *unit;
    }
    auto& [front, middle, back] = units;

    // The train counts as operational only when the mode text equals that one enum name exactly.
    const bool operational = measurements.find(kOperationalMode)->second.Value ==
                             proto::EnumName(v1::Dienstvaardig_met_bediende_cabine);
    // Flags an operated cab anywhere other than the outer ends (front cab A, back cab B), or both
    // ends operated at once. With no back unit the middle unit is the last unit, yet its cab B
    // still counts as inside.
    const bool operatedCabInTheMiddle = front->CabBOperated || middle->CabAOperated ||
                                        middle->CabBOperated || (back && back->CabAOperated) ||
                                        (front->CabAOperated && back && back->CabBOperated);
    // When the train is not operational or a cab is flagged, every operated flag is cleared, but
    // the units themselves are still sent.
    if (!operational || operatedCabInTheMiddle) {
      for (auto& unit : units) {
        if (unit) unit->CabAOperated = unit->CabBOperated = false;
      }
    }

    auto message = std::make_shared<RollingStockCompositionMessage>();
    message->Header = NewHeader(rollingStockNumber_);
    message->TimeOfMeasurement = time;
    message->Source = std::string(kSourceTCMS);
    // Units go out in position order, front first; the back unit is left out when its train-set
    // number is 0.
    for (auto& unit : units) {
      if (unit) message->Units.push_back(std::move(*unit));
    }
    return message;
  }

 private:
  // The unit at position 1 (front) to 3 (back); nothing for a back unit with train-set number 0.
  static Result<std::optional<RollingStockUnitInComposition>>
  GetRollingStockUnitWithTrainSetAndOrientation(const MeasurementMap& measurements, int position) {
    // Position 1 reads train-set entry 1 and orientation entry 4; position 3 reads entries 3 and
    // 6.
    const auto& trainSetName = kCompositionMeasurements[position];
    const auto& orientationName = kCompositionMeasurements[position + 3];
    Result<int64_t> trainSet = ParseInt(measurements.find(trainSetName)->second.Value);
    if (!trainSet) return Fail(trainSet.error());
    // Only the back position treats 0 as no unit. A front or middle unit with train-set number 0
    // is kept, and its orientation is still required.
    if (position == 3 && *trainSet == 0) return std::nullopt;
    Result<int64_t> orientation = ParseInt(measurements.find(orientationName)->second.Value);
    if (!orientation) return Fail(orientation.error());
    Result<Cabs> cabs = GetCabsromOrientation(*orientation);
    if (!cabs) return Fail(cabs.error());
    // The number is taken modulo 32768 with the C++ remainder, which keeps the sign: 32769 becomes
    // "1" and -1 stays "-1".
    return RollingStockUnitInComposition{
        .RollingStockNumber = std::to_string(*trainSet % kTrainSetNumberModulus),
        .SortingNumber = position,
        .CabA = std::string(cabs->cabA),
        .CabAOperated = cabs->cabAOperated,
        .CabB = std::string(cabs->cabB),
        .CabBOperated = cabs->cabBOperated};
  }

  const std::string rollingStockNumber_;
};

// Errors take the form strconv.<function>: parsing "<text>": invalid syntax. The quoted text is
// the text as given, before any plus sign was dropped.
Error SyntaxError(std::string_view function, std::string_view text) {
  return Error::New(fmt::format("strconv.{}: parsing \"{}\": invalid syntax", function, text));
}

Error RangeError(std::string_view function, std::string_view text) {
  return Error::New(fmt::format("strconv.{}: parsing \"{}\": value out of range", function, text));
}

// A leading "+" dropped (from_chars takes only "-"), unless another sign follows it.
std::string_view WithoutPlus(std::string_view text) {
  // "+5" becomes "5", while "+-5", "++5" and a lone "+" are kept whole, so from_chars rejects them
  // as syntax errors.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') {
    text.remove_prefix(1);
  }
  return text;
}

}  // namespace

// Writes map[name:{value status} ...] with one space between entries, in the map's iteration
// order. An empty map gives map[].
std::string FormatMeasurements(const MeasurementMap& measurements) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, measurement] : measurements) {
    if (!first) out += ' ';
    first = false;
    fmt::format_to(std::back_inserter(out), "{}:{{{} {}}}", name, measurement.Value,
                   measurement.Status);
  }
  out += ']';
  return out;
}

// Accepts exactly these six spellings for each value. Mixed cases such as "TRue" and words such as
// "yes" are syntax errors.
Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return Fail(SyntaxError("ParseBool", text));
}

Result<double> ParseFloat(std::string_view text) {
  const std::string_view digits = WithoutPlus(text);
  double value = 0;
  // from_chars reads without regard to locale. A value that does not fit a double, such as
  // "1e400", is a range error. Empty text and trailing characters, as in "1.5x", are syntax
  // errors.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return Fail(RangeError("ParseFloat", text));
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Fail(SyntaxError("ParseFloat", text));
  }
  return value;
}

Result<int64_t> ParseInt(std::string_view text) {
  const std::string_view digits = WithoutPlus(text);
  int64_t value = 0;
  // Errors name Atoi. Text beyond int64, such as 9223372036854775808, is a range error. A decimal
  // point stops the read early and so is a syntax error.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return Fail(RangeError("Atoi", text));
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Fail(SyntaxError("Atoi", text));
  }
  return value;
}

std::unique_ptr<StateCalculator> NewExternalDisplayTextCalculator(
    std::vector<std::string> requiredMeasurements, std::string rollingStockNumber) {
  return std::make_unique<ExternalDisplayTextCalculator>(
      std::move(requiredMeasurements), std::move(rollingStockNumber), "external_display_text");
}

std::unique_ptr<StateCalculator> NewTravelInformationSwitchCalculator(
    std::vector<std::string> requiredMeasurements, std::string rollingStockNumber) {
  return std::make_unique<TravelInformationSwitchCalculator>(
      std::move(requiredMeasurements), std::move(rollingStockNumber), "travel_information_switch");
}

std::unique_ptr<StateCalculator> NewDoorLockStateCalculator(
    std::string doorLeftUnlockedMeasurement, std::string doorRightUnlockedMeasurement,
    std::string rollingStockNumber) {
  return std::make_unique<DoorLockStateCalculator>(std::move(doorLeftUnlockedMeasurement),
                                                   std::move(doorRightUnlockedMeasurement),
                                                   std::move(rollingStockNumber));
}

Result<std::unique_ptr<StateCalculator>> NewNearStopCalculator(std::vector<std::string> names,
                                                               std::string rollingStockNumber) {
  // Exactly one name is required, which lets NearStopCalculator read names_.front() without a
  // check.
  if (names.size() != 1) {
    return Fail(Error::New(
        fmt::format("expected exactly 1 needed measurement for near stop calculator but got {}",
                    names.size())));
  }
  return std::make_unique<NearStopCalculator>(std::move(names), std::move(rollingStockNumber),
                                              "near_stop");
}

std::unique_ptr<StateCalculator> NewInsideTemperatureCalculator(
    std::vector<std::string> insideTemperatureMeasurements, std::string rollingStockNumber) {
  // Each average factory fixes both the metric title and the location text written into every
  // message.
  return std::make_unique<AverageCalculator<InsideTemperatureMessage>>(
      std::move(insideTemperatureMeasurements), std::move(rollingStockNumber), "inside_temperature",
      "1");
}

std::unique_ptr<StateCalculator> NewOutsideTemperatureCalculator(
    std::vector<std::string> outsideTemperatureMeasurements, std::string rollingStockNumber) {
  return std::make_unique<AverageCalculator<OutsideTemperatureMessage>>(
      std::move(outsideTemperatureMeasurements), std::move(rollingStockNumber),
      "outside_temperature", "3/6");
}

std::unique_ptr<StateCalculator> NewSpeedOverGroundCalculator(
    std::vector<std::string> speedOverGroundMeasurements, std::string rollingStockNumber) {
  return std::make_unique<AverageCalculator<SpeedOverGroundMessage>>(
      std::move(speedOverGroundMeasurements), std::move(rollingStockNumber), "speed_over_ground",
      "1/2");
}

std::unique_ptr<StateCalculator> NewRollingStockCompositionCalculator(
    std::string rollingStockNumber) {
  return std::make_unique<RollingStockCompositionCalculator>(std::move(rollingStockNumber));
}

}  // namespace plo::vq
