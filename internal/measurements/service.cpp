#include "internal/measurements/service.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "internal/tcms/timestamp.h"
#include "lib/logging/log.h"
#include "lib/metrics/metrics.h"

namespace plo::measurements {

namespace {

// The source under which the train mode is published.
constexpr std::string_view kTrainModeSource = "TCMS";
constexpr double kCurrentMode = 1;
constexpr double kFormerMode = 0;

// The names under which the snapshot's own fields are stored (before channel-name mapping).
constexpr std::string_view kDestination = "Destination";
constexpr std::string_view kDestinationStatus = "Destination_status";
constexpr std::string_view kOperationalMode = "Operational_mode";
constexpr std::string_view kTrainSetNumber1 = "TrainSetNumber_TrainSet_1";
constexpr std::string_view kOrientationTrainset1 = "Orientation_Trainset_1";
constexpr std::string_view kTrainSetNumber2 = "TrainSetNumber_TrainSet_2";
constexpr std::string_view kOrientationTrainset2 = "Orientation_Trainset_2";
constexpr std::string_view kTrainSetNumber3 = "TrainSetNumber_TrainSet_3";
constexpr std::string_view kOrientationTrainset3 = "Orientation_Trainset_3";

// The entry as its four fields in braces: {name type value status}.
std::string Describe(const Entry& entry) {
  ValueTextBuffer buffer;
  return fmt::format("{{{} {} {} {}}}", entry.Name, static_cast<int>(entry.ValueType()),
                     FormatValue(entry.Value, buffer), entry.Status);
}

}  // namespace

const Error ErrMeasurementWithoutName = Error::New("measurement didn't come with a name");

std::string GetMeasurementsAddress(std::string_view rollingStockNumber) {
  return fmt::format("pubsub/kova/toshore/{}/plo/measurements.v1", rollingStockNumber);
}

Service::Service(amqp::Connection& amqpConn,
                 std::vector<enumeration::EnumerationV1> enumerationFiles,
                 const MorakToChannelNameMap& morakToChannelNameMap, Store& store,
                 std::string rollingStockNumber, std::chrono::nanoseconds expiryDuration)
    : address_(GetMeasurementsAddress(rollingStockNumber)),
      rollingStockNumber_(std::move(rollingStockNumber)),
      amqpConn_(amqpConn),
      morakToChannelNameMap_(morakToChannelNameMap.begin(), morakToChannelNameMap.end()),
      store_(store),
      expiryDuration_(expiryDuration) {
  for (enumeration::EnumerationV1& file : enumerationFiles) {
    std::string identifier = file.header.identifier;
    enumerations_.insert_or_assign(std::move(identifier), serviceEnumeration{std::move(file)});
  }
}

std::unique_ptr<Service> NewService(amqp::Connection& amqpConn,
                                    std::vector<enumeration::EnumerationV1> enumerationFiles,
                                    const MorakToChannelNameMap& morakToChannelNameMap,
                                    Store& store, std::string rollingStockNumber,
                                    std::chrono::nanoseconds expiryDuration) {
  return std::make_unique<Service>(amqpConn, std::move(enumerationFiles), morakToChannelNameMap,
                                   store, std::move(rollingStockNumber), expiryDuration);
}

Error Service::StoreMeasurements(const Measurements* measurements) {
  if (measurements == nullptr) return {};
  std::vector<Error> errors;
  errors.push_back(receivedNewMeasurement(measurements->DateAndTime));
  for (const Entry& entry : measurements->Entries) {
    if (Error err = storeMeasurement(entry.Name, entry.Value, entry.Status)) {
      errors.push_back(Errorf(err, "error while storing measurement {}: {}", Describe(entry), err));
    }
  }
  storeOptionalString(kDestination, measurements->Destination);
  storeOptionalString(kDestinationStatus, measurements->DestinationStatus);
  recordTrainMode(measurements->OperationalMode);
  storeOptionalString(kOperationalMode, measurements->OperationalMode);
  storeTopologyUInt32(kTrainSetNumber1, measurements->TrainSetNumber1);
  storeTopologyUInt32(kOrientationTrainset1, measurements->OrientationTrainset1);
  storeTopologyUInt32(kTrainSetNumber2, measurements->TrainSetNumber2);
  storeTopologyUInt32(kOrientationTrainset2, measurements->OrientationTrainset2);
  storeTopologyUInt32(kTrainSetNumber3, measurements->TrainSetNumber3);
  storeTopologyUInt32(kOrientationTrainset3, measurements->OrientationTrainset3);
  return Error::Join(std::move(errors));
}

Error Service::receivedNewMeasurement(std::string_view dateAndTime) {
  auto parsed = tcms::ParseTimestamp(dateAndTime);
  if (!parsed) return parsed.error();
  store_.receivedNewMeasurement(parsed->time);
  return {};
}

Error Service::storeMeasurement(std::string_view morakName, const EntryValue& value, bool status) {
  if (morakName.empty()) return ErrMeasurementWithoutName;
  std::string_view key = morakName;
  if (auto it = morakToChannelNameMap_.find(morakName); it != morakToChannelNameMap_.end()) {
    key = it->second;
  } else {
    log::Debug("Morak to channelname mapping not present for : '{}'", morakName);
  }
  ValueTextBuffer buffer;
  const std::string_view text = FormatValue(value, buffer);
  if (text.empty()) {
    log::Debug("empty value for measurement {} - not storing", key);
    return {};
  }
  store_.Add(key, text, status);
  log::Debug("added measurement '{}' with value '{}'", key, text);
  return {};
}

void Service::storeOptionalString(std::string_view name, std::string_view value) {
  log::Debug("Store optional string {}: {}", name, value);
  // The name is never empty, so this cannot fail.
  storeMeasurement(name, value, !value.empty()).IgnoreError();
}

void Service::storeTopologyUInt32(std::string_view name, uint32_t value) {
  // The name is never empty, so this cannot fail.
  storeMeasurement(name, uint64_t{value}, value != 0).IgnoreError();
}

void Service::recordTrainMode(std::string_view mode) {
  // Held across the publications so that concurrent snapshots cannot leave two modes at 1;
  // recording a metric never blocks on I/O.
  std::unique_lock lock(trainModeLock_);
  for (auto& [known, current] : trainModes_) {
    current = false;
    metrics::RecordTrainMode(kTrainModeSource, known, kFormerMode);
  }
  auto it = trainModes_.find(mode);
  if (it == trainModes_.end()) it = trainModes_.emplace(std::string(mode), false).first;
  it->second = true;
  metrics::RecordTrainMode(kTrainModeSource, mode, kCurrentMode);
}

}  // namespace plo::measurements
