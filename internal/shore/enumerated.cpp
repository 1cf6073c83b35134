/*
 * Sends one AMQP message per enumeration file, each file numbered by its own Sequence. The
 * constructor builds a ServiceEnumeration per file, with the stream "<messageType>/<identifier>".
 * Send builds every file's message at once into a shared Batch. SendNextFile then sends the files
 * one at a time: each file's completion callback, wrapped by Recording for the metric, starts the
 * next file, and the last call reports the joined errors. SendFile instead sends a single file
 * synchronously through Sequence::Send, and Prepare, BuildMessage and PrepareAmqpPayload turn
 * looked-up values into a framed message.
 */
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
  // Each Sequence reads its first number from amqpConn (the last number it kept, plus one) while
  // it is constructed here.
  for (const enumeration::EnumerationV1& file : files) {
    enumerations_[file.Header.Identifier] = std::make_unique<ServiceEnumeration>(
        file, amqpConn, FileStream(kind.MessageType, file.Header.Identifier));
  }
}

// Every pending callback holds a shared_ptr to the batch, so the batch lives until the last file's
// outcome has started the final SendNextFile.
struct EnumeratedSender::Batch {
  struct File {
    std::string_view identifier;
    // Points into a heap-allocated ServiceEnumeration owned by enumerations_, which never changes
    // after construction, so the pointer stays valid as long as the sender.
    Sequence* sequence;
    Result<std::pair<Outgoing, size_t>> prepared;  // the message and its number of values
  };
  std::vector<File> files;  // in the order of the files
  // Incremented before the file is sent, so the file's callback finds the following file.
  size_t next = 0;          // the file to send next
  // One entry per file whose preparation or send failed.
  std::vector<Error> errors;
  Sequence::Done done;
};

void EnumeratedSender::Send(Executor& executor, const enumeration::Lookup& lookup,
                            Sequence::Done done) {
  // Built now, while the values are there; then one file's outcome starts the next file's send,
  // so only one thread at a time works on the batch.
  auto batch = std::make_shared<Batch>();
  // std::map iterates sorted by identifier, so the files go out in that order.
  for (auto& [identifier, enumeration] : enumerations_) {
    // Prepared now, so lookup (and the dictionary that SendValues captures by reference) is only
    // read during this call.
    batch->files.push_back({.identifier = identifier,
                            .sequence = &enumeration->sequenceNumber,
                            .prepared = Prepare(*enumeration, lookup)});
  }
  batch->done = std::move(done);
  SendNextFile(executor, std::move(batch));
}

void EnumeratedSender::SendNextFile(Executor& executor, std::shared_ptr<Batch> batch) {
  // Reached from the last file's callback, or at once when there are no files.
  if (batch->next == batch->files.size()) {
    return batch->done(Error::Join(std::move(batch->errors)));
  }
  // fileDone captures this reference; the batch it also captures keeps the vector alive.
  Batch::File& file = batch->files[batch->next++];  // stays put: files is not resized
  // Recording records sent_ok or sent_nok before the lambda runs, so the metric precedes the log
  // line and the next file.
  Sequence::Done fileDone =
      Recording(metrics_, address_, kind_.MessageType, [this, &executor, batch, &file](Error err) {
        if (err) {
          log::WithError(err).Warn(kind_.SendFailure, std::string_view(file.identifier));
          batch->errors.push_back(std::move(err));
        } else {
          log::Debug(kind_.Sent, size_t{file.prepared->second}, std::string_view(file.identifier));
        }
        // The next file goes out whether or not this one failed.
        SendNextFile(executor, batch);
      });
  // A preparation failure goes through fileDone too: it is recorded, logged and collected, and the
  // file's sequence number is left untouched.
  if (!file.prepared) return fileDone(file.prepared.error());
  file.sequence->SendAsync(executor, std::move(file.prepared->first), std::move(fileDone));
}

bool EnumeratedSender::HasFile(std::string_view identifier) const {
  return enumerations_.contains(identifier);
}

// Blocks in Sequence::Send until the stream's turn comes and the outcome is known, bounded by ctx.
Error EnumeratedSender::SendFile(const Context& ctx, std::string_view identifier,
                                 const enumeration::Lookup& lookup) {
  auto it = enumerations_.find(identifier);
  if (it == enumerations_.end()) {
    return Error::New(fmt::format(
        "tried to send {} for enumeration file '{}' but couldn't find it in this service: {}",
        kind_.MessageType, identifier, Describe()));
  }
  // Built with the current time, as in Send.
  auto prepared = Prepare(*it->second, lookup);
  if (!prepared) return prepared.error();
  auto& [outgoing, count] = *prepared;
  if (Error err = it->second->sequenceNumber.Send(ctx, std::move(outgoing))) return err;
  log::Debug(kind_.Sent, size_t{count}, std::string_view(identifier));
  return {};
}

// Used only in SendFile's error message.
std::string EnumeratedSender::Describe() const {
  std::string out = "map[";
  for (const auto& [identifier, e] : enumerations_) {
    // "map[" is 4 characters, so the separator goes before every entry but the first: two files
    // give "map[a:{a 1} b:{b 3}]".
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
  // Taken before the payload is moved into the message; it is the number of list entries that the
  // Sent line logs.
  const size_t count = payload->size();
  auto outgoing = BuildMessage(enumeration, std::move(*payload));
  if (!outgoing) return Fail(outgoing.error());
  return std::pair<Outgoing, size_t>(std::move(*outgoing), count);
}

Result<Outgoing> EnumeratedSender::BuildMessage(const ServiceEnumeration& enumeration,
                                                amqp::List payload) const {
  // One timestamp for both the frame's creation time and the body, so the two match.
  const auto updateTime = std::chrono::system_clock::now();
  // The "sequence" property stays 0 here; Sequence sets it when the message's turn comes.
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
  // Every value converted: the full list is sent.
  if (!list.Error) return std::move(list.Values);
  // A partial list is sent only when the kind allows it and at least one value converted; with
  // zero values the call fails even if SendPartial is true.
  if (kind_.SendPartial && enumeration::CountEnumeratedValues(list.Values) > 0) {
    log::WithError(list.Error).Warn(kind_.PartialWarning);
    return std::move(list.Values);
  }
  // The message format gets the conversion error's text, and the original error stays wrapped so
  // callers can match it.
  return Fail(Error::Wrapping(
      fmt::format(kind_.ConversionFailure, std::string_view(list.Error.Message())), {list.Error}));
}

}  // namespace plo::shore
