// The measurement service: the intake of TCMS measurement snapshots. The API handlers hand it
// each decoded, validated and converted snapshot; it checks the sequence number and writes every
// named value under its channel name into the store, and republishes the train's operational
// mode through the metrics facade. Its sending half, driven by one periodic task per measurement
// enumeration file (sending.h), sends the stored values of that file to shore. One per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/channel_name_map.h"
#include "internal/measurements/sending.h"
#include "internal/measurements/store.h"
#include "internal/measurements/value_text.h"
#include "internal/shore/enumerated.h"
#include "internal/tcms/sequence.h"
#include "lib/amqp/connection.h"
#include "lib/amqp/value.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/mutex.h"
#include "lib/base/string_hash.h"
#include "lib/enumeration/enumeration.h"
#include "lib/metrics/metrics.h"

namespace plo::measurements {

// One named value of a snapshot.
struct Entry {
  std::string_view Name;  // the morak name as TCMS sent it
  EntryValue Value;       // its kind is the ValueType
  bool Status = false;    // the validity flag TCMS sent

  EntryValueType ValueType() const { return TypeOf(Value); }
};

// One converted snapshot. Its texts refer to the decoded message it was converted from (the
// snapshot is handed over without copying a value), so it must not outlive that message.
struct Measurements {
  std::string_view DateAndTime;  // the header time in TCMS form
  std::vector<Entry> Entries;    // in message order
  std::string_view Destination;
  std::string DestinationStatus;  // enumeration name, or its decimal number
  std::string OperationalMode;    // enumeration name, or its decimal number
  uint32_t TrainSetNumber1 = 0;   // the low 15 bits only
  uint32_t OrientationTrainset1 = 0;
  uint32_t TrainSetNumber2 = 0;
  uint32_t OrientationTrainset2 = 0;
  uint32_t TrainSetNumber3 = 0;
  uint32_t OrientationTrainset3 = 0;
};

using config::MorakToChannelNameMap;

// The cause of the error for an entry without a name.
extern const Error ErrMeasurementWithoutName;

// "pubsub/kova/toshore/<rollingStockNumber>/plo/measurements.v1".
std::string GetMeasurementsAddress(std::string_view rollingStockNumber);

// Not copyable or movable: the API handlers keep a reference to it.
class Service {
 public:
  Service(amqp::Connection& amqpConn, metrics::Metrics& metrics,
          std::vector<enumeration::EnumerationV1> enumerationFiles,
          const MorakToChannelNameMap& morakToChannelNameMap, Store& store,
          std::string rollingStockNumber, std::chrono::nanoseconds expiryDuration);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The sequence check of the snapshot header's number (see SequenceCheck). Never rejects.
  void CheckSequence(uint32_t sequenceNumber) { lastSequenceNumber_.Check(sequenceNumber); }

  // Stores every value of the snapshot (nothing for null) and returns the failures joined, one
  // per line: an unparseable header time (the values are stored all the same, the store's
  // snapshot time stays) and entries without a name (skipped; the others are stored). Safe for
  // concurrent snapshots; per key the last write wins.
  Error StoreMeasurements(const Measurements* measurements);

  // Sends the stored values of one enumeration file to shore, unless the store is stale (no
  // error) or empty (no error, "sent_nok" recorded). Called by that file's task only.
  Error SendMeasurements(const Context& ctx, std::string_view enumerationIdentifier);

  const std::string& Address() const { return sender_.Address(); }

 private:
  // The values of one snapshot on their way into the store, which takes them at once.
  class Batch;

  // The channel name an entry had at its position in the last snapshot: a train sends the same
  // names in the same order every time, so an entry named as the one remembered needs no lookup.
  struct RememberedName {
    std::string morakName;                 // empty until an entry was seen at the position
    const std::string* channel = nullptr;  // in morakToChannelNameMap_; null: not mapped
  };

  Error ReceivedNewMeasurement(std::string_view dateAndTime);
  // The channel name the mapping has for a MORAK name, null where it has none. remembered, when
  // given (under lastNamesMutex_), is used and updated.
  const std::string* MappedChannel(std::string_view morakName, RememberedName* remembered) const;
  // The name a measurement is stored under: its channel name where the mapping has one (channel,
  // from mappedChannel), its own otherwise.
  std::string_view ChannelName(std::string_view morakName, const std::string* channel) const;
  // channel: the one mappedChannel found already, if it was looked up.
  Error StoreMeasurement(Batch& batch, std::string_view morakName, const EntryValue& value,
                         bool status, std::optional<const std::string*> channel = std::nullopt);
  void StoreOptionalString(Batch& batch, std::string_view name, std::string_view value);
  void StoreTopologyUInt32(Batch& batch, std::string_view name, uint32_t value);
  void RecordTrainMode(std::string_view mode);

  // The stored value of a field: null when absent or its status is false.
  Result<amqp::Value> Lookup(std::string_view name) const;

  metrics::Metrics& metrics_;       // the sends and the train mode
  shore::EnumeratedSender sender_;  // one sequence number per file
  // Read-only after construction: read without a lock. Looked up by the name as it arrives.
  const std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>
      morakToChannelNameMap_;
  Mutex lastNamesMutex_;
  // By entry position, the first kRememberedNames.
  std::vector<RememberedName> lastNames_ PLO_GUARDED_BY(lastNamesMutex_);
  Store& store_;
  const std::chrono::nanoseconds expiryDuration_;
  tcms::SequenceCheck lastSequenceNumber_{tcms::kMeasurementsSequenceWarning};
  Mutex trainModeLock_;
  // Every mode seen; true: current.
  std::map<std::string, bool, std::less<>> trainModes_ PLO_GUARDED_BY(trainModeLock_);
  uint64_t trainModesChanges_ PLO_GUARDED_BY(trainModeLock_) = 0;  // counts the calls that set one
};

// The service over store, amqpConn and metrics (which must outlive it), for the train
// rollingStockNumber; one sequence number, starting at 1, per enumeration file (a later file with
// the same identifier replaces an earlier one).
std::unique_ptr<Service> NewService(amqp::Connection& amqpConn, metrics::Metrics& metrics,
                                    std::vector<enumeration::EnumerationV1> enumerationFiles,
                                    const MorakToChannelNameMap& morakToChannelNameMap,
                                    Store& store, std::string rollingStockNumber,
                                    std::chrono::nanoseconds expiryDuration);

}  // namespace plo::measurements
