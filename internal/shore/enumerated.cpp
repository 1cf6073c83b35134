#include "internal/shore/enumerated.h"

#include "internal/shore/frame.h"
#include "internal/shore/send.h"
#include "lib/base/mutex.h"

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

void EnumeratedSender::Send(Executor& executor, const enumeration::Lookup& lookup,
                            Sequence::Done done) {
  // The files' outcomes, joined when the last one is in.
  struct Outcomes {
    Mutex mutex;
    std::vector<Error> errors PLO_GUARDED_BY(mutex);  // by file
    size_t left PLO_GUARDED_BY(mutex) = 0;
    Sequence::Done done;
  };
  auto outcomes = std::make_shared<Outcomes>();
  {
    MutexLock lock(outcomes->mutex);
    outcomes->errors.resize(enumerations_.size());
    outcomes->left = enumerations_.size() + 1;  // one more until every file is under way
  }
  outcomes->done = std::move(done);
  const auto fileDone = [outcomes](size_t index, Error err) {
    std::vector<Error> errors;
    {
      MutexLock lock(outcomes->mutex);
      if (index < outcomes->errors.size()) outcomes->errors[index] = std::move(err);
      if (--outcomes->left > 0) return;
      errors = std::move(outcomes->errors);
    }
    std::erase_if(errors, [](const Error& e) { return !e; });
    outcomes->done(Error::Join(std::move(errors)));
  };
  size_t index = 0;
  for (auto& [identifier, enumeration] : enumerations_) {
    Sequence::Done recorded =
        Recording(std::make_unique<SendAttempt>(metrics_, address_, kind_.MessageType),
                  [this, fileDone, index, identifier = std::string_view(identifier)](Error err) {
                    if (err)
                      log::WithError(err).Warn(kind_.SendFailure, std::string_view(identifier));
                    fileDone(index, std::move(err));
                  });
    ++index;
    auto prepared = Prepare(*enumeration, lookup);
    if (!prepared) {
      recorded(prepared.error());
      continue;
    }
    auto& [outgoing, count] = *prepared;
    enumeration->sequenceNumber.SendAsync(executor, std::move(outgoing),
                                          [this, count, identifier = std::string_view(identifier),
                                           recorded = std::move(recorded)](Error err) {
                                            if (!err)
                                              log::Debug(kind_.Sent, size_t{count},
                                                         std::string_view(identifier));
                                            recorded(std::move(err));
                                          });
  }
  fileDone(enumerations_.size(), {});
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
  auto prepared = Prepare(*it->second, lookup);
  if (!prepared) return prepared.error();
  auto& [outgoing, count] = *prepared;
  if (Error err = it->second->sequenceNumber.Send(ctx, std::move(outgoing))) return err;
  log::Debug(kind_.Sent, size_t{count}, std::string_view(identifier));
  return {};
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

Result<std::pair<Outgoing, size_t>> EnumeratedSender::Prepare(
    const ServiceEnumeration& enumeration, const enumeration::Lookup& lookup) const {
  auto payload = PrepareAmqpPayload(enumeration.file, lookup);
  if (!payload) return Fail(payload.error());
  const size_t count = payload->size();
  auto outgoing = BuildMessage(enumeration, std::move(*payload));
  if (!outgoing) return Fail(outgoing.error());
  return std::pair<Outgoing, size_t>(std::move(*outgoing), count);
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
