// The enumerated shore messages: counters and configurations, one message per enumeration file
// of the kind for every TCMS message, and measurements, one file's message per pass of its task;
// the payload is laid out by the file. Each file keeps its own sequence number (see Sequence).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shore/sequence.h"
#include "lib/amqp/connection.h"
#include "lib/amqp/value.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/enumeration/enumeration.h"
#include "lib/enumeration/payload.h"
#include "lib/logging/log.h"
#include "lib/metrics/metrics.h"

namespace plo::shore {

// What tells the twins apart.
struct EnumeratedKind {
  std::string_view SenderName;  // also the link name
  metrics::AMQPMessageType MessageType;
  std::chrono::milliseconds TTL;
  // The body of one file's message: the one map of the value section's list.
  amqp::Map (*Body)(std::string identifier, std::chrono::system_clock::time_point created,
                    amqp::List payload);
  // Some fields failed to convert: true sends the rest with PartialWarning, false sends nothing
  // and fails with ConversionFailure.
  bool SendPartial;
  log::FormatAt<> PartialWarning;
  // The error of a payload that is not sent; its placeholder is the joined conversion error.
  fmt::format_string<std::string_view> ConversionFailure;
  log::FormatAt<std::string_view> SendFailure;   // warning of Send; the file's identifier
  log::FormatAt<size_t, std::string_view> Sent;  // debug; the number of fields, the identifier
  log::FormatAt<> EmptyInput;                    // debug of SendValues
};

class EnumeratedSender {
 public:
  // One sequence number, starting at 1, per file by header identifier (a later file with the
  // same identifier replaces an earlier one). amqpConn and metrics must outlive the sender.
  EnumeratedSender(const EnumeratedKind& kind, amqp::Connection& amqpConn,
                   metrics::Metrics& metrics, const std::vector<enumeration::EnumerationV1>& files,
                   std::string address, std::string rollingStockNumber);

  // Sends one message per file with the values lookup gives (null for a name it does not know),
  // one file after another in the order of the files, each as Sequence::SendAsync does; the
  // messages are built before this returns. A failed file records "sent_nok", logs the
  // send-failure warning and keeps its sequence number unless the broker may have the message
  // (see Sequence); the others are still sent. done gets the failures joined, one per line, once
  // the last file is done. Safe from any number of threads: the sends of one file go one at a
  // time, in order of arrival.
  void Send(Executor& executor, const enumeration::Lookup& lookup, Sequence::Done done);

  // Send with the values of a dictionary by name; an empty dictionary only logs the kind's
  // empty-input line and succeeds.
  template <typename Dictionary>
  void SendValues(Executor& executor, const Dictionary& values, Sequence::Done done) {
    if (values.empty()) {
      log::Debug(kind_.EmptyInput);
      return done({});
    }
    Send(
        executor,
        [&values](std::string_view name) -> Result<amqp::Value> {
          auto it = values.find(name);
          if (it == values.end()) return amqp::Value();
          return amqp::Value(it->second);
        },
        std::move(done));
  }

  // Whether the sender has a file with this header identifier.
  bool HasFile(std::string_view identifier) const;
  // Sends the message of the file with this header identifier alone, with its sequence number as
  // Send does, but records nothing and logs no failure: the caller records its attempt
  // (SendAttempt) and reports the error. An identifier of no file fails, naming the files.
  Error SendFile(const Context& ctx, std::string_view identifier,
                 const enumeration::Lookup& lookup);

  const std::string& Address() const { return address_; }

 private:
  struct ServiceEnumeration {
    ServiceEnumeration(enumeration::EnumerationV1 f, amqp::Connection& conn, std::string stream)
        : file(std::move(f)), sequenceNumber(conn, std::move(stream)) {}
    const enumeration::EnumerationV1 file;
    Sequence sequenceNumber;  // carried by the next message
  };

  // The files by identifier, each with its header identifier and next sequence number.
  std::string Describe() const;
  // The messages of one Send, sent one after another.
  struct Batch;
  void SendNextFile(Executor& executor, std::shared_ptr<Batch> batch);
  // The file's message with the values lookup gives, and how many there are.
  Result<std::pair<Outgoing, size_t>> Prepare(const ServiceEnumeration& enumeration,
                                              const enumeration::Lookup& lookup) const;
  Result<Outgoing> BuildMessage(const ServiceEnumeration& enumeration, amqp::List payload) const;
  Result<amqp::List> PrepareAmqpPayload(const enumeration::EnumerationV1& file,
                                        const enumeration::Lookup& lookup) const;

  const EnumeratedKind& kind_;
  metrics::Metrics& metrics_;
  const std::string address_;
  const std::string rollingStockNumber_;
  // By header identifier; the dictionary is fixed after construction.
  std::map<std::string, std::unique_ptr<ServiceEnumeration>, std::less<>> enumerations_;
};

}  // namespace plo::shore
