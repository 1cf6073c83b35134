#include "internal/shore/enumerated.h"

#include "internal/shore/frame.h"
#include "internal/shore/send.h"

namespace plo::shore {

EnumeratedSender::EnumeratedSender(const EnumeratedKind& kind, amqp::Connection& amqpConn,
                                   metrics::Metrics& metrics,
                                   const std::vector<enumeration::EnumerationV1>& files,
                                   std::string address, std::string rollingStockNumber)
    : kind_(kind),
      metrics_(metrics),
      address_(std::move(address)),
      rollingStockNumber_(std::move(rollingStockNumber)) {
  for (const enumeration::EnumerationV1& file : files) {
    enumerations_[file.Header.Identifier] = std::make_unique<ServiceEnumeration>(
        file, amqpConn, FileStream(kind.MessageType, file.Header.Identifier));
  }
}

Error EnumeratedSender::Send(const Context& ctx, const enumeration::Lookup& lookup) {
  std::vector<Error> errors;
  for (auto& [identifier, enumeration] : enumerations_) {
    SendAttempt attempt(metrics_, address_, kind_.MessageType);
    if (Error err = SendFile(ctx, *enumeration, lookup)) {
      log::WithError(err).Warn(kind_.SendFailure, std::string_view(identifier));
      errors.push_back(std::move(err));
      continue;
    }
    attempt.Succeeded();
  }
  return Error::Join(std::move(errors));
}

bool EnumeratedSender::HasFile(std::string_view identifier) const {
  return enumerations_.contains(identifier);
}

Error EnumeratedSender::SendFile(const Context& ctx, std::string_view identifier,
                                 const enumeration::Lookup& lookup) {
  auto it = enumerations_.find(identifier);
  if (it == enumerations_.end()) {
    return Error::New(fmt::format(
        "tried to send {} for enumeration file '{}' but couldn't find it in this service: {}",
        kind_.MessageType, identifier, Describe()));
  }
  return SendFile(ctx, *it->second, lookup);
}

std::string EnumeratedSender::Describe() const {
  std::string out = "map[";
  for (const auto& [identifier, e] : enumerations_) {
    if (out.size() > 4) out += ' ';
    out += fmt::format("{}:{{{} {}}}", identifier, e->file.Header.Identifier,
                       e->sequenceNumber.Next());
  }
  return out + "]";
}

Error EnumeratedSender::SendFile(const Context& ctx, ServiceEnumeration& enumeration,
                                 const enumeration::Lookup& lookup) {
  auto payload = PrepareAmqpPayload(enumeration.file, lookup);
  if (!payload) return payload.error();
  const size_t count = payload->size();
  auto outgoing = BuildMessage(enumeration, std::move(*payload));
  if (!outgoing) return outgoing.error();
  if (Error err = enumeration.sequenceNumber.Send(ctx, std::move(*outgoing))) return err;
  log::Debug(kind_.Sent, size_t{count}, std::string_view(enumeration.file.Header.Identifier));
  return {};
}

Result<Outgoing> EnumeratedSender::BuildMessage(const ServiceEnumeration& enumeration,
                                                amqp::List payload) const {
  const auto updateTime = std::chrono::system_clock::now();
  auto message = NewFramedMessage({.Address = address_,
                                   .Created = updateTime,
                                   .TTL = kind_.TTL,
                                   .RollingStockNumber = rollingStockNumber_})
                     .WithPayload(amqp::Value(kind_.Body(enumeration.file.Header.Identifier,
                                                         updateTime, std::move(payload))))
                     .Build();
  if (!message) return Fail(message.error());
  return Outgoing{
      .SenderName = kind_.SenderName, .Address = address_, .Message = std::move(*message)};
}

Result<amqp::List> EnumeratedSender::PrepareAmqpPayload(const enumeration::EnumerationV1& file,
                                                        const enumeration::Lookup& lookup) const {
  enumeration::EnumerationList list = enumeration::MakeEnumerationList(lookup, file);
  if (!list.Error) return std::move(list.Values);
  if (kind_.SendPartial && enumeration::CountEnumeratedValues(list.Values) > 0) {
    log::WithError(list.Error).Warn(kind_.PartialWarning);
    return std::move(list.Values);
  }
  return Fail(Error::Wrapping(
      fmt::format(kind_.ConversionFailure, std::string_view(list.Error.Message())), {list.Error}));
}

}  // namespace plo::shore
