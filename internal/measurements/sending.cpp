#include "internal/measurements/sending.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/measurements/service.h"
#include "internal/shore/frame.h"
#include "lib/enumeration/builders.h"
#include "lib/enumeration/payload.h"
#include "lib/logging/log.h"
#include "lib/metrics/metrics.h"

namespace plo::measurements {

namespace {

constexpr std::chrono::hours kMeasurementsTTL{72};
constexpr std::string_view kSentOK = "sent_ok";
constexpr std::string_view kSentNOK = "sent_nok";
constexpr std::string_view kDirectionTX = "tx";
constexpr std::string_view kMessageType = "measurements";

// The enumerations in the form of the error of an unknown identifier.
std::string Describe(const std::map<std::string, serviceEnumeration, std::less<>>& enumerations) {
  std::string out = "map[";
  for (const auto& [identifier, e] : enumerations) {
    if (out.size() > 4) out += ' ';
    out += fmt::format("{}:{{{} {}}}", identifier, e.file.header.identifier, e.sequenceNumber);
  }
  return out + "]";
}

}  // namespace

Error SendMeasurementsTask::Run(const Context& ctx) {
  return service_.SendMeasurements(ctx, enumerationIdentifier_);
}

std::shared_ptr<SendMeasurementsTask> NewSendMeasurementsTask(Service& service,
                                                              std::string enumerationIdentifier) {
  return std::make_shared<SendMeasurementsTask>(service, std::move(enumerationIdentifier));
}

Error Service::SendMeasurements(const Context& ctx, std::string_view enumerationIdentifier) {
  if (store_.TimeSinceLastMeasurement() > expiryDuration_) {
    if (log::Enabled(log::Level::Debug)) {
      log::Debug(
          "not sending measurements to AMQP due to stale data, last measurements were received "
          "at {}",
          metrics::FormatRFC3339(store_.GetLastMeasurementTime()));
    }
    return {};
  }

  // From here on exactly one outcome is recorded, however the step ends.
  const auto start = std::chrono::steady_clock::now();
  std::string_view outcome = kSentNOK;
  struct RecordOnce {
    const std::string& address;
    const std::string_view& outcome;
    std::chrono::steady_clock::time_point start;
    ~RecordOnce() {
      metrics::RecordAMQPMetrics(metrics::Prefix::ToKOVA, address, kMessageType, outcome,
                                 kDirectionTX, start);
    }
  } record{address_, outcome, start};

  auto it = enumerations_.find(enumerationIdentifier);
  if (it == enumerations_.end()) {
    return Error::New(fmt::format(
        "tried to send measurements for enumeration file '{}' but couldn't find it in this "
        "service: {}",
        enumerationIdentifier, Describe(enumerations_)));
  }
  if (store_.IsEmpty()) {
    log::Debug("store is still empty, not sending measurement message.");
    return {};
  }
  if (Error err = sendAMQPMessage(ctx, std::chrono::system_clock::now(), it->second)) return err;
  ++it->second.sequenceNumber;
  outcome = kSentOK;
  return {};
}

Error Service::sendAMQPMessage(const Context& ctx, std::chrono::system_clock::time_point updateTime,
                               const serviceEnumeration& enumeration) {
  auto payload = prepareAMQPPayload(enumeration.file);
  if (!payload) return payload.error();
  const size_t count = payload->size();
  auto message = prepareMeasurementsAMQPMessage(updateTime, std::move(*payload), enumeration);
  if (!message) return message.error();
  amqp::SenderOptions options{.Name = std::string(kMeasurementsSenderName),
                              .Durability = amqp::TerminusDurability::UnsettledState,
                              .TargetDurability = amqp::TerminusDurability::UnsettledState,
                              .TargetCapabilities = {}};
  if (Error err = amqpConn_.SendWithOpts(ctx, kMeasurementsSenderName, address_,
                                         std::move(*message), std::move(options))) {
    return err;
  }
  log::Debug("sent {} measurements for enumeration {}", count, enumeration.file.header.identifier);
  return {};
}

Result<amqp::List> Service::prepareAMQPPayload(const enumeration::EnumerationV1& file) const {
  auto lookup = [this](std::string_view name) -> Result<amqp::Value> {
    auto m = store_.GetMeasurement(name);
    if (!m) return amqp::Value(amqp::Null{});
    if (!m->Status) {
      log::Debug("measurement '{}' has false status, not sending it", name);
      return amqp::Value(amqp::Null{});
    }
    return amqp::Value(std::move(m->Value));
  };
  enumeration::EnumerationList list = enumeration::MakeEnumerationList(lookup, file);
  if (list.error) {
    if (enumeration::CountEnumeratedValues(list.values) == 0) {
      return Fail(Error::Wrapping(
          fmt::format("failed to convert all measurements to AMQP payload: {}", list.error),
          {list.error}));
    }
    log::WithError(list.error)
        .Warn("failed to convert some measurements to AMQP payload, sending the rest");
  }
  return std::move(list.values);
}

Result<proton::message> Service::prepareMeasurementsAMQPMessage(
    std::chrono::system_clock::time_point updateTime, amqp::List payload,
    const serviceEnumeration& enumeration) const {
  amqp::Map body = enumeration::NewEnumerationBuilder()
                       .WithEnumeration(enumeration.file.header.identifier)
                       .WithCreatedTimestamp(updateTime)
                       .WithMeasurements(std::move(payload))
                       .Build();
  amqp::List messageBody =
      enumeration::NewMeasurementMessageBuilder().AddEnumeration(std::move(body)).Build();
  return shore::NewFramedMessage({.address = address_,
                                  .created = updateTime,
                                  .ttl = kMeasurementsTTL,
                                  .sequence = enumeration.sequenceNumber,
                                  .rollingStockNumber = rollingStockNumber_})
      .WithPayload(amqp::Value(std::move(messageBody)))
      .Build();
}

}  // namespace plo::measurements
