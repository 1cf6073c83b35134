#include "internal/measurements/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <utility>
#include <vector>

#include "internal/shore/send.h"
#include "internal/tcms/timestamp.h"
#include "lib/base/time.h"
#include "lib/logging/log.h"
#include "lib/metrics/metrics.h"

namespace plo::measurements {

namespace {

constexpr shore::EnumeratedKind kMeasurements{
    .SenderName = kMeasurementsSenderName,
    .MessageType = "measurements",
    .TTL = std::chrono::hours(72),
    .Body = EnumerationBody,
    .SendPartial = true,
    .PartialWarning = "failed to convert some measurements to AMQP payload, sending the rest",
    .ConversionFailure = "failed to convert all measurements to AMQP payload: {}",
    .SendFailure = "",  // each pass sends one file, and its task logs the failure
    .Sent = "sent {} measurements for enumeration {}",
    .EmptyInput = "",  // the store is read, never a message
};

// The values a snapshot stores besides its entries: destination, its status, the operational
// mode, and number and orientation of three train sets.
constexpr size_t kSnapshotFields = 9;
// Entry positions whose names are remembered for the next snapshot: more than a snapshot
// carries (about a thousand), far less than a body could.
constexpr size_t kRememberedNames = 4096;

// The source under which the train mode is published.
constexpr std::string_view kTrainModeSource = "TCMS";
constexpr double kCurrentMode = 1;
constexpr double kFormerMode = 0;

// The entry as its four fields in braces: {name type value status}.
std::string Describe(const Entry& entry) {
  ValueTextBuffer buffer;
  return fmt::format("{{{} {} {} {}}}", entry.Name, static_cast<int>(entry.ValueType()),
                     FormatValue(entry.Value, buffer), entry.Status);
}

}  // namespace

class Service::Batch {
 public:
  // Room for capacity values: their texts never move, so the views of earlier ones stay valid.
  explicit Batch(size_t capacity) {
    texts_.reserve(capacity);
    updates_.reserve(capacity);
  }

  // The text form of a value; at most one per value added.
  std::string_view Format(const EntryValue& value) {
    return FormatValue(value, texts_.emplace_back());
  }
  void Add(std::string_view key, std::string_view text, bool status) {
    updates_.push_back({.Key = key, .Value = text, .Status = status});
  }
  std::span<const Store::Update> Updates() const { return updates_; }

 private:
  std::vector<ValueTextBuffer> texts_;
  std::vector<Store::Update> updates_;
};

const Error ErrMeasurementWithoutName = Error::New("measurement didn't come with a name");

std::string GetMeasurementsAddress(std::string_view rollingStockNumber) {
  return fmt::format("pubsub/kova/toshore/{}/plo/measurements.v1", rollingStockNumber);
}

Service::Service(amqp::Connection& amqpConn, metrics::Metrics& metrics,
                 std::vector<enumeration::EnumerationV1> enumerationFiles,
                 const MorakToChannelNameMap& morakToChannelNameMap, Store& store,
                 std::string rollingStockNumber, std::chrono::nanoseconds expiryDuration)
    : metrics_(metrics),
      sender_(kMeasurements, amqpConn, metrics, enumerationFiles,
              GetMeasurementsAddress(rollingStockNumber), rollingStockNumber),
      morakToChannelNameMap_(morakToChannelNameMap.begin(), morakToChannelNameMap.end()),
      store_(store),
      expiryDuration_(expiryDuration) {}

std::unique_ptr<Service> NewService(amqp::Connection& amqpConn, metrics::Metrics& metrics,
                                    std::vector<enumeration::EnumerationV1> enumerationFiles,
                                    const MorakToChannelNameMap& morakToChannelNameMap,
                                    Store& store, std::string rollingStockNumber,
                                    std::chrono::nanoseconds expiryDuration) {
  return std::make_unique<Service>(amqpConn, metrics, std::move(enumerationFiles),
                                   morakToChannelNameMap, store, std::move(rollingStockNumber),
                                   expiryDuration);
}

Error Service::StoreMeasurements(const Measurements* measurements) {
  if (measurements == nullptr) return {};
  std::vector<Error> errors;
  errors.push_back(ReceivedNewMeasurement(measurements->DateAndTime));
  const std::vector<Entry>& entries = measurements->Entries;
  Batch batch(entries.size() + kSnapshotFields);
  // The channels of the remembered positions are looked up under the lock; the entries are
  // stored, and logged, after it.
  const size_t remembered = std::min(entries.size(), kRememberedNames);
  std::vector<const std::string*> channels(remembered);
  {
    MutexLock lock(lastNamesMutex_);
    if (lastNames_.size() < remembered) lastNames_.resize(remembered);
    for (size_t i = 0; i < remembered; ++i) {
      if (!entries[i].Name.empty()) channels[i] = MappedChannel(entries[i].Name, &lastNames_[i]);
    }
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    if (Error err = StoreMeasurement(batch, entry.Name, entry.Value, entry.Status,
                                     i < remembered ? std::optional(channels[i]) : std::nullopt)) {
      errors.push_back(Errorf(err, "error while storing measurement {}: {}", Describe(entry), err));
    }
  }
  StoreOptionalString(batch, kDestination, measurements->Destination);
  StoreOptionalString(batch, kDestinationStatus, measurements->DestinationStatus);
  RecordTrainMode(measurements->OperationalMode);
  StoreOptionalString(batch, kOperationalMode, measurements->OperationalMode);
  StoreTopologyUInt32(batch, kTrainSetNumber1, measurements->TrainSetNumber1);
  StoreTopologyUInt32(batch, kOrientationTrainset1, measurements->OrientationTrainset1);
  StoreTopologyUInt32(batch, kTrainSetNumber2, measurements->TrainSetNumber2);
  StoreTopologyUInt32(batch, kOrientationTrainset2, measurements->OrientationTrainset2);
  StoreTopologyUInt32(batch, kTrainSetNumber3, measurements->TrainSetNumber3);
  StoreTopologyUInt32(batch, kOrientationTrainset3, measurements->OrientationTrainset3);
  store_.AddAll(batch.Updates());
  return Error::Join(std::move(errors));
}

Error Service::ReceivedNewMeasurement(std::string_view dateAndTime) {
  auto parsed = tcms::ParseTimestamp(dateAndTime);
  if (!parsed) return parsed.error();
  store_.ReceivedNewMeasurement(parsed->Time, parsed->Offset);
  return {};
}

const std::string* Service::MappedChannel(std::string_view morakName,
                                          RememberedName* remembered) const {
  if (remembered != nullptr && remembered->morakName == morakName) return remembered->channel;
  const std::string* channel = nullptr;
  auto it = morakToChannelNameMap_.find(morakName);
  if (it != morakToChannelNameMap_.end()) channel = &it->second;
  if (remembered != nullptr) {
    remembered->morakName.assign(morakName);
    remembered->channel = channel;
  }
  return channel;
}

std::string_view Service::ChannelName(std::string_view morakName,
                                      const std::string* channel) const {
  if (channel == nullptr) {
    log::Debug("Morak to channelname mapping not present for : '{}'", morakName);
    return morakName;
  }
  return *channel;
}

Error Service::StoreMeasurement(Batch& batch, std::string_view morakName, const EntryValue& value,
                                bool status, std::optional<const std::string*> channel) {
  if (morakName.empty()) return ErrMeasurementWithoutName;
  const std::string_view key =
      ChannelName(morakName, channel ? *channel : MappedChannel(morakName, nullptr));
  const std::string_view text = batch.Format(value);
  if (text.empty()) {
    log::Debug("empty value for measurement {} - not storing", key);
    return {};
  }
  batch.Add(key, text, status);
  log::Debug("added measurement '{}' with value '{}'", key, text);
  return {};
}

void Service::StoreOptionalString(Batch& batch, std::string_view name, std::string_view value) {
  log::Debug("Store optional string {}: {}", name, value);
  // The name is never empty, so this cannot fail.
  StoreMeasurement(batch, name, value, !value.empty()).IgnoreError();
}

void Service::StoreTopologyUInt32(Batch& batch, std::string_view name, uint32_t value) {
  // The name is never empty, so this cannot fail.
  StoreMeasurement(batch, name, uint64_t{value}, value != 0).IgnoreError();
}

void Service::RecordTrainMode(std::string_view mode) {
  {
    MutexLock lock(trainModeLock_);
    for (auto& [known, current] : trainModes_) current = false;
    auto it = trainModes_.find(mode);
    if (it == trainModes_.end()) it = trainModes_.emplace(std::string(mode), false).first;
    it->second = true;
    ++trainModesChanges_;
  }
  // Published after the lock. A concurrent snapshot may publish in between; a call that finds
  // the modes changed after its publication publishes them again, so that once the calls end
  // the published modes are the recorded ones, with a single mode at 1.
  uint64_t published = 0;
  std::vector<std::string> formers;
  std::string current;
  for (;;) {
    {
      MutexLock lock(trainModeLock_);
      if (published == trainModesChanges_) return;
      published = trainModesChanges_;
      formers.clear();
      for (const auto& [known, isCurrent] : trainModes_) {
        formers.push_back(known);
        if (isCurrent) current = known;
      }
    }
    for (const std::string& former : formers) {
      metrics_.RecordTrainMode(kTrainModeSource, former, kFormerMode);
    }
    metrics_.RecordTrainMode(kTrainModeSource, current, kCurrentMode);
  }
}

Error Service::SendMeasurements(const Context& ctx, std::string_view enumerationIdentifier) {
  if (store_.TimeSinceLastMeasurement() > expiryDuration_) {
    if (log::Enabled(log::Level::Debug)) {
      log::Debug(
          "not sending measurements to AMQP due to stale data, last measurements were received "
          "at {}",
          FormatLocalTime(store_.GetLastMeasurementTime()));
    }
    return {};
  }

  // From here on exactly one outcome is recorded, however the step ends.
  shore::SendAttempt attempt(metrics_, Address(), kMeasurements.MessageType);
  // An unknown file fails even while the store is empty.
  if (store_.IsEmpty() && sender_.HasFile(enumerationIdentifier)) {
    log::Debug("store is still empty, not sending measurement message.");
    return {};
  }
  if (Error err = sender_.SendFile(
          ctx, enumerationIdentifier,
          [this](std::string_view name) -> Result<amqp::Value> { return Lookup(name); })) {
    return err;
  }
  attempt.Succeeded();
  return {};
}

Result<amqp::Value> Service::Lookup(std::string_view name) const {
  auto m = store_.GetMeasurement(name);
  if (!m) return amqp::Value(amqp::Null{});
  if (!m->Status) {
    log::Debug("measurement '{}' has false status, not sending it", name);
    return amqp::Value(amqp::Null{});
  }
  return amqp::Value(std::move(m->Value));
}

}  // namespace plo::measurements
