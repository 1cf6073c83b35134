/*
 * Reads the current rolling stock state from the measurement store and sends it as one AMQP
 * message. The state covers destination, destination status, operational mode, train set topology,
 * door states, inside and outside temperatures, speeds and the near-stop flag. Each section gets
 * its own metadata, which holds error entries and a time of measurement. Scalar reads go through
 * FetchValue, which sorts failures into not-in-store, status-false and invalid-value codes.
 * Temperatures and speeds use GetFloatMeasurement, and only for configured names that match the
 * location patterns. Run skips an empty store and marks the SendAttempt succeeded only when the
 * send returns no error.
 */
#include "internal/rollingstock_information/task.h"

#include <fmt/format.h>
#include <google/protobuf/util/time_util.h>

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "internal/shore/frame.h"
#include "internal/shore/send.h"
#include "lib/amqp/message_builder.h"
#include "lib/enumeration/parsers.h"
#include "lib/logging/log.h"
#include "lib/proto/enums.h"

namespace plo::rollingstock_information {

namespace {

namespace v1 = ::tcms_kova_interface::v1;
using Clock = measurements::Store::Clock;

constexpr std::string_view kMessageType = "rollingstock_information";
// These are the bit widths handed to the parsers for train set numbers, orientations, temperatures
// and speeds.
constexpr int kUnsignedBits = 32;
constexpr int kFloatBits = 32;
// The report name of the destination in error descriptions.
constexpr std::string_view kDestinationReportName = "Name";

// The store's clock time becomes a protobuf Timestamp through a count of nanoseconds since the
// clock's epoch.
void SetTime(rsi::Metadata& metadata, Clock::time_point time) {
  *metadata.mutable_time_of_measurement() =
      google::protobuf::util::TimeUtil::NanosecondsToTimestamp(
          std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

void AddError(rsi::Metadata& metadata, uint32_t code, std::string_view reportName) {
  rsi::Error& error = *metadata.add_errors();
  error.set_code(code);
  // Any code other than the two named here gets the invalid-value description.
  switch (code) {
    case kCodeNotInStore:
      error.set_description(
          fmt::format("measurement not received/present in store: '{}'", reportName));
      break;
    case kCodeStatusFalse:
      error.set_description(
          fmt::format("last received measurement status is false: '{}'", reportName));
      break;
    default:
      error.set_description(
          fmt::format("last received measurement value is invalid: '{}'", reportName));
  }
}

// One value read from the store: the value when it was read without error, and the store's last
// measurement time when the store has the name. Errors go to the metadata given to the reader.
template <typename T>
struct Fetched {
  // Empty on any error: a missing name, a false status or text that does not read.
  std::optional<T> Value;
  // Set whenever the store has the name, even when Value stays empty.
  std::optional<Clock::time_point> Time;
};

// Text to value; logs and fails when the text is not of the type. name is the store name.
template <typename T>
using ValueReader = std::optional<T> (*)(std::string_view name, const std::string& text);

// Text needs no conversion, so this reader never fails.
std::optional<std::string> ReadText(std::string_view, const std::string& text) { return text; }

std::optional<uint32_t> ReadUInt32(std::string_view name, const std::string& text) {
  auto value = enumeration::ParseUnsignedDecimal(text, kUnsignedBits);
  if (!value) {
    log::Error("failed to parse uint32 {} value: {}", name, text);
    return std::nullopt;
  }
  // The cast follows a parse asked for 32 bits.
  return static_cast<uint32_t>(*value);
}

std::optional<bool> ReadBool(std::string_view name, const std::string& text) {
  std::optional<bool> value = enumeration::BooleanForm(text);
  if (!value) log::Error("failed to parse boolean {} value: {}", name, text);
  return value;
}

// Reads the value stored under name; errors are described with reportName.
template <typename T>
Fetched<T> FetchValue(const measurements::Store& store, std::string_view name,
                      std::string_view reportName, ValueReader<T> read, rsi::Metadata& metadata) {
  // A missing name leaves both fields empty, so no time is set from this read.
  auto measurement = store.GetMeasurement(name);
  if (!measurement) {
    log::WithError(measurement.error())
        .Debug("error getting measurement '{}' from measurement store", name);
    AddError(metadata, kCodeNotInStore, reportName);
    return {};
  }
  // This is the store-wide last measurement time, not a time kept per measurement.
  Fetched<T> fetched{.Value = std::nullopt, .Time = store.GetLastMeasurementTime()};
  if (!measurement->Status) {
    AddError(metadata, kCodeStatusFalse, reportName);
    return fetched;
  }
  // The reader logs its own failure; the invalid-value error is added here.
  fetched.Value = read(name, measurement->Value);
  if (!fetched.Value) AddError(metadata, kCodeInvalidValue, reportName);
  return fetched;
}

// A temperature or speed: its value (0 on any error) and its own metadata.
struct FloatMeasurement {
  float Value = 0;
  rsi::Metadata Metadata;
};

// Unlike FetchValue, this writes the time straight into its own metadata and leaves Value at 0 on
// any error, so a failed read still gets a value.
FloatMeasurement GetFloatMeasurement(const measurements::Store& store, std::string_view name) {
  FloatMeasurement result;
  auto measurement = store.GetMeasurement(name);
  if (!measurement) {
    log::WithError(measurement.error())
        .Debug("error getting float measurement '{}' from measurement store", name);
    AddError(result.Metadata, kCodeNotInStore, name);
    return result;
  }
  // The time is set before the status check, so status-false and invalid entries still carry it.
  SetTime(result.Metadata, store.GetLastMeasurementTime());
  if (!measurement->Status) {
    AddError(result.Metadata, kCodeStatusFalse, name);
    return result;
  }
  // The text is parsed at 32 bits and then narrowed to float.
  auto value = enumeration::ParseFloat(measurement->Value, kFloatBits);
  if (!value) {
    log::Error("error converting measurement value '{}' to float: {}", name, measurement->Value);
    AddError(result.Metadata, kCodeInvalidValue, name);
    return result;
  }
  result.Value = static_cast<float>(*value);
  return result;
}

// The number of the stored enumeration name (0 for a text that names no value of E); the store
// name is the report name.
template <typename E>
Fetched<E> GetEnumValue(const measurements::Store& store, std::string_view name,
                        rsi::Metadata& metadata) {
  // An unknown name becomes 0 rather than an empty optional, so enum reads never add an
  // invalid-value error. The lambda captures nothing, which lets it convert to the function
  // pointer type.
  constexpr ValueReader<E> kRead = [](std::string_view, const std::string& text) {
    return std::optional<E>(proto::EnumFromName<E>(text).value_or(static_cast<E>(0)));
  };
  return FetchValue(store, name, name, kRead, metadata);
}

// For the parts whose time tells that the store has their one measurement.
template <typename T>
void SetTimeIfPresent(rsi::Metadata& metadata, const Fetched<T>& fetched) {
  // The time is set when the store has the name, whatever happened to the value.
  if (fetched.Time) SetTime(metadata, *fetched.Time);
}

// For the parts whose time tells that at least one of their values was read without error.
template <typename T, size_t N>
void SetTimeIfAnyRead(rsi::Metadata& metadata, const std::array<Fetched<T>, N>& values) {
  for (const Fetched<T>& fetched : values) {
    if (fetched.Value) {
      // Time is always set when Value is, because FetchValue fills Time before reading the value.
      SetTime(metadata, *fetched.Time);
      return;
    }
  }
}

}  // namespace

Task::Task(amqp::Connection& amqpConn, metrics::Metrics& metrics, const measurements::Store& store,
           std::chrono::milliseconds ttl, config::RollingStockMeasurements rollingStockConfig)
    : amqpConn_(amqpConn),
      metrics_(metrics),
      store_(store),
      ttl_(ttl),
      rollingStockConfig_(std::move(rollingStockConfig)) {}

std::shared_ptr<Task> NewTask(amqp::Connection& amqpConn, metrics::Metrics& metrics,
                              const measurements::Store& store, std::chrono::nanoseconds ttl,
                              config::RollingStockMeasurements rollingStockConfig) {
  // The TTL is truncated to milliseconds; for example, 1500000 ns becomes 1 ms.
  return std::make_shared<Task>(amqpConn, metrics, store,
                                std::chrono::duration_cast<std::chrono::milliseconds>(ttl),
                                std::move(rollingStockConfig));
}

Error Task::Run(const Context& ctx) {
  // An empty store sends nothing, records no attempt and counts as success.
  if (store_.IsEmpty()) {
    log::Debug("measurements store is empty - skipping rolling stock information send task");
    return {};
  }
  // Succeeded is called only after a successful send; the earlier returns leave the attempt
  // unmarked.
  shore::SendAttempt attempt(metrics_, kAddress, kMessageType);
  // RetrieveData cannot fail; read problems end up as error entries in the sections' metadata.
  auto message = PrepareAmqpMessage(RetrieveData());
  if (!message) return message.error();
  if (Error err = SendAmqpMessage(ctx, std::move(*message))) return err;
  attempt.Succeeded();
  return {};
}

rsi::RollingStockInformation Task::RetrieveData() const {
  const config::RollingStockMeasurements& cfg = rollingStockConfig_;
  rsi::RollingStockInformation info;

  rsi::DestinationName& destination = *info.mutable_destination_name();
  // Errors for the destination name are reported as "Name" rather than the store name.
  auto name = FetchValue<std::string>(store_, measurements::kDestination, kDestinationReportName,
                                      ReadText, *destination.mutable_metadata());
  if (name.Value) destination.set_name(std::move(*name.Value));
  // The time is set even when the status is false or the text is invalid, as long as the store has
  // the name.
  SetTimeIfPresent(*destination.mutable_metadata(), name);

  rsi::DestinationStatus& destinationStatus = *info.mutable_destination_status();
  auto status = GetEnumValue<v1::Destination_statuses>(store_, measurements::kDestinationStatus,
                                                       *destinationStatus.mutable_metadata());
  if (status.Value) destinationStatus.set_status(*status.Value);
  SetTimeIfPresent(*destinationStatus.mutable_metadata(), status);

  rsi::OperationalMode& operationalMode = *info.mutable_operational_mode();
  auto mode = GetEnumValue<v1::Operational_modes>(store_, measurements::kOperationalMode,
                                                  *operationalMode.mutable_metadata());
  if (mode.Value) operationalMode.set_operational_mode(*mode.Value);
  SetTimeIfPresent(*operationalMode.mutable_metadata(), mode);

  rsi::RollingStockTopology& topology = *info.mutable_topology();
  using TopologySetter = void (rsi::RollingStockTopology::*)(uint32_t);
  using rsi::RollingStockTopology;
  // Six uint32 fields share one topology metadata, so their errors accumulate in it.
  const std::array<std::pair<std::string_view, TopologySetter>, 6> topologyFields{{
      {measurements::kTrainSetNumber1, &RollingStockTopology::set_train_set_number_train_set_1},
      {measurements::kOrientationTrainset1, &RollingStockTopology::set_orientation_train_set_1},
      {measurements::kTrainSetNumber2, &RollingStockTopology::set_train_set_number_train_set_2},
      {measurements::kOrientationTrainset2, &RollingStockTopology::set_orientation_train_set_2},
      {measurements::kTrainSetNumber3, &RollingStockTopology::set_train_set_number_train_set_3},
      {measurements::kOrientationTrainset3, &RollingStockTopology::set_orientation_train_set_3},
  }};
  std::array<Fetched<uint32_t>, topologyFields.size()> trainSets;
  for (size_t i = 0; i < topologyFields.size(); ++i) {
    const auto& [field, set] = topologyFields[i];
    // The store name doubles as the report name for these fields.
    trainSets[i] =
        FetchValue<uint32_t>(store_, field, field, ReadUInt32, *topology.mutable_metadata());
    // This calls the setter through the member pointer in the table.
    if (trainSets[i].Value) (topology.*set)(*trainSets[i].Value);
  }
  // The time is set if at least one of the six fields was read without error.
  SetTimeIfAnyRead(*topology.mutable_metadata(), trainSets);

  rsi::DoorStates& doors = *info.mutable_doors();
  // Both doors share one metadata; errors name them by the configured InfoName.
  const std::array<Fetched<bool>, 2> doorStates{
      FetchValue<bool>(store_, cfg.DoorLeftUnlocked.Measurement, cfg.DoorLeftUnlocked.InfoName,
                       ReadBool, *doors.mutable_metadata()),
      FetchValue<bool>(store_, cfg.DoorRightUnlocked.Measurement, cfg.DoorRightUnlocked.InfoName,
                       ReadBool, *doors.mutable_metadata())};
  if (doorStates[0].Value) doors.set_door_left_unlocked(*doorStates[0].Value);
  if (doorStates[1].Value) doors.set_door_right_unlocked(*doorStates[1].Value);
  SetTimeIfAnyRead(*doors.mutable_metadata(), doorStates);

  GetInsideTemperatures(*info.mutable_inside_temperatures());
  GetOutsideTemperatures(*info.mutable_outside_temperatures());
  GetSpeedMeasurements(*info.mutable_speeds());

  rsi::NearStop& nearStop = *info.mutable_near_stop();
  auto belowThreshold = FetchValue<bool>(store_, cfg.VelocityThresholdDoorLessThan5km.Measurement,
                                         cfg.VelocityThresholdDoorLessThan5km.InfoName, ReadBool,
                                         *nearStop.mutable_metadata());
  if (belowThreshold.Value) {
    nearStop.set_velocity_threshold_door_less_than_5_kmph(*belowThreshold.Value);
  }
  SetTimeIfPresent(*nearStop.mutable_metadata(), belowThreshold);
  return info;
}

void Task::GetInsideTemperatures(
    google::protobuf::Map<uint32_t, rsi::InsideTemperature>& temperatures) const {
  // Each configured indoor name is matched; a name that does not match is logged and skipped
  // without a store read.
  for (const std::string& name : rollingStockConfig_.Temperatures.Indoor) {
    std::optional<InsideLocation> location = patterns_.MatchInsideTemperature(name);
    if (!location) {
      log::WithError(Error::New(fmt::format("inside temperature '{}' does not match regex '{}'",
                                            name, kInsideTemperaturePattern)))
          .Warn("ignoring inside temparature - {}", name);
      continue;
    }
    rsi::InsideTemperature& cabin = temperatures[location->Cabin];
    rsi::Deck* deck = nullptr;
    if (location->Deck == kUpperDeckWord) {
      deck = cabin.mutable_upper_deck();
    } else if (location->Deck == kLowerDeckWord) {
      deck = cabin.mutable_lower_deck();
    } else {
      // A deck word other than the two known words is skipped without a log and without a store
      // read.
      continue;
    }
    FloatMeasurement measured = GetFloatMeasurement(store_, name);
    // The pattern only allows units 1 and 2, so anything other than 1 is unit 2.
    rsi::SensorUnit& unit = location->Unit == 1 ? *deck->mutable_we_1() : *deck->mutable_we_2();
    unit.set_value_deg_c(measured.Value);
    *unit.mutable_metadata() = std::move(measured.Metadata);
  }
}

void Task::GetOutsideTemperatures(
    google::protobuf::Map<uint32_t, rsi::OutsideTemperature>& temperatures) const {
  for (const std::string& name : rollingStockConfig_.Temperatures.Outdoor) {
    std::optional<uint32_t> cabin = patterns_.MatchOutsideTemperature(name);
    if (!cabin) {
      log::WithError(Error::New(fmt::format("outside temperature '{}' does not match regex '{}'",
                                            name, kOutsideTemperaturePattern)))
          .Warn("ignoring outside temperature - {}", name);
      continue;
    }
    FloatMeasurement measured = GetFloatMeasurement(store_, name);
    // Keyed by cabin, so a later name for the same cabin replaces the earlier one.
    rsi::OutsideTemperature& temperature = temperatures[*cabin];
    temperature.set_value_deg_c(measured.Value);
    *temperature.mutable_metadata() = std::move(measured.Metadata);
  }
}

void Task::GetSpeedMeasurements(google::protobuf::RepeatedPtrField<rsi::Speed>& speeds) const {
  for (const std::string& name : rollingStockConfig_.Speeds) {
    std::optional<uint32_t> cabin = patterns_.MatchSpeed(name);
    if (!cabin) {
      log::WithError(
          Error::New(fmt::format("speed '{}' does not match regex '{}'", name, kSpeedPattern)))
          .Warn("ignoring speed - {}", name);
      continue;
    }
    FloatMeasurement measured = GetFloatMeasurement(store_, name);
    // Speeds form a list: one element per matching name, in config order, each carrying its cabin.
    rsi::Speed& speed = *speeds.Add();
    speed.set_cabin(*cabin);
    speed.set_value_km_h(measured.Value);
    *speed.mutable_metadata() = std::move(measured.Metadata);
  }
}

Result<proton::message> Task::PrepareAmqpMessage(const rsi::RollingStockInformation& info) const {
  // The address serves as both To and Subject, and the info payload is carried in the body.
  return amqp::NewMessageBuilder()
      .WithTo(std::string(kAddress))
      .WithSubject(std::string(kAddress))
      .WithCreationTimestamp(std::chrono::system_clock::now())
      .WithTTL(ttl_)
      .WithPriority(shore::kNormalMessagePriority)
      .WithProperty(std::string(shore::kGeneratedByKey), shore::kGeneratedBy)
      .WithPayload(info)
      .Build();
}

Error Task::SendAmqpMessage(const Context& ctx, proton::message message) const {
  // The level check skips extracting the body text when debug logging is off.
  if (log::Enabled(log::Level::Debug)) {
    log::Debug("sending AMQP message with content: {}", proton::get<std::string>(message.body()));
  }
  // The sender options are looked up by the same sender name used for the send.
  return amqpConn_.SendWithOpts(ctx, kSenderName, kAddress, std::move(message),
                                shore::SenderOptionsFor(kSenderName));
}

}  // namespace plo::rollingstock_information
