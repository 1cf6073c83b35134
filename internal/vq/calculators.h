// The eight state calculators: each names the stored measurements it needs and, given their
// values and the measurement time, builds the JSON record for its VQ state, or fails (and that
// run sends nothing). Only the value texts are used; the status flags are ignored.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/measurements/store.h"
#include "lib/base/error.h"
#include "lib/vqclient/envelope.h"
#include "lib/vqclient/pseudo_time.h"

namespace plo::vq {

// The needed measurements the store knows, by name.
using MeasurementMap = std::map<std::string, measurements::Measurement, std::less<>>;
using MessagePtr = std::shared_ptr<const vqclient::Record>;

class StateCalculator {
 public:
  virtual ~StateCalculator() = default;
  // time: the store's last snapshot time, in the zone TCMS wrote it in.
  virtual Result<MessagePtr> CalculateState(const MeasurementMap& measurements,
                                            const vqclient::PseudoIso8601Time& time) const = 0;
  // Store keys, in the order they are fetched.
  virtual const std::vector<std::string>& GetMeasurementsNeeded() const = 0;
  // A short title naming the state; nothing in the service uses it.
  virtual std::string GetMetricTitle() const = 0;
};

// "map[name:{value status} ...]" in name order: how a dictionary appears in error texts.
std::string FormatMeasurements(const MeasurementMap& measurements);

// Readers of stored texts; the error names the text.
Result<bool> ParseBool(std::string_view text);
Result<double> ParseFloat(std::string_view text);
Result<int64_t> ParseInt(std::string_view text);

std::unique_ptr<StateCalculator> NewExternalDisplayTextCalculator(
    std::vector<std::string> requiredMeasurements, std::string rollingStockNumber);
std::unique_ptr<StateCalculator> NewTravelInformationSwitchCalculator(
    std::vector<std::string> requiredMeasurements, std::string rollingStockNumber);
std::unique_ptr<StateCalculator> NewDoorLockStateCalculator(
    std::string doorLeftUnlockedMeasurement, std::string doorRightUnlockedMeasurement,
    std::string rollingStockNumber);
// Exactly one name; otherwise "expected exactly 1 needed measurement for near stop calculator
// but got <n>".
Result<std::unique_ptr<StateCalculator>> NewNearStopCalculator(std::vector<std::string> names,
                                                               std::string rollingStockNumber);
std::unique_ptr<StateCalculator> NewInsideTemperatureCalculator(
    std::vector<std::string> insideTemperatureMeasurements, std::string rollingStockNumber);
std::unique_ptr<StateCalculator> NewOutsideTemperatureCalculator(
    std::vector<std::string> outsideTemperatureMeasurements, std::string rollingStockNumber);
std::unique_ptr<StateCalculator> NewSpeedOverGroundCalculator(
    std::vector<std::string> speedOverGroundMeasurements, std::string rollingStockNumber);
std::unique_ptr<StateCalculator> NewRollingStockCompositionCalculator(
    std::string rollingStockNumber);

}  // namespace plo::vq
