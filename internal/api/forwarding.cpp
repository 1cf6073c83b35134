/*
 * Takes the JSON bodies of five TCMS v1 request kinds, checks them and turns each into the input
 * its service expects. Each handler follows the same order: DecodeAndValidate answers a bad body
 * at once; an accepted body has its header sequence number checked, then the answer is deferred
 * and the push is started with an Answering callback. That callback later writes 200, or a status
 * chosen by StatusForError, and finishes the answer. The handler returns before the push's outcome
 * is known, so no thread waits on the send.
 */
#include "internal/api/forwarding_internal.h"
#include "internal/api/handler.h"
#include "internal/api/measurements_internal.h"
#include "internal/api/steps_internal.h"
#include "lib/amqp/connection.h"
#include "lib/amqp/message_builder.h"
#include "lib/logging/log.h"
#include "lib/proto/enums.h"

namespace plo::api {

namespace v1 = tcms_kova_interface::v1;

namespace {

// Every kind except the diagnostic event needs only its header, so the four simple validators all
// reduce to this presence test.
template <typename Request>
Error ValidateHeader(const Request& request) {
  return request.has_header() ? Error{} : ErrMissingHeader;
}

// Steps 1 to 3 of a forwarding endpoint: decode and validate. On failure logs the warning,
// answers 400 and returns false.
template <typename Message>
bool DecodeAndValidate(Request& request, ResponseWriter& writer, Message& message,
                       log::FormatAt<> readWarning, log::FormatAt<> decodeWarning,
                       Error (*validate)(const Message&), log::FormatAt<> validationWarning) {
  if (!DecodeBody(request, writer, message, readWarning, decodeWarning)) return false;
  // Validation only runs on a message that decoded, so a validator may assume the fields it reads
  // are parsed.
  if (Error err = validate(message)) {
    log::WithError(err).Warn(validationWarning);
    writer.WriteHeader(kStatusBadRequest);
    return false;
  }
  return true;
}

// Answers the request once its push's outcome is in (the handler returns before): warn(err) when
// it failed, then success or the status its error calls for.
template <typename Warn>
shore::Sequence::Done Answering(httpserver::DeferredAnswer answer, Warn warn) {
  // The lambda is mutable because Writer() and Finish() are called on the captured answer, which
  // is owned by the callback.
  return [answer = std::move(answer), warn = std::move(warn)](Error err) mutable {
    if (err) {
      warn(err);
      WriteResponseCodeBasedOnError(answer.Writer(), err);
    } else {
      WriteSuccess(answer.Writer());
    }
    // Finish runs on both branches after the status is written, so every pushed request gets
    // exactly one answer.
    answer.Finish();
  };
}

}  // namespace

Error ValidateCountersRequest(const v1::Performance_counters& request) {
  return ValidateHeader(request);
}

Error ValidateOpenEventsRequest(const v1::Active_failures& request) {
  return ValidateHeader(request);
}

Error ValidateConfigurationRequest(const v1::Train_configuration& request) {
  return ValidateHeader(request);
}

Error ValidateJruRequest(const v1::ETCS_JRU_message& request) { return ValidateHeader(request); }

Error ValidateEventRequest(const v1::Diagnostics_event& request) {
  // Collects every missing part instead of stopping at the first, so a body lacking both the
  // header and the event reports both in one joined error.
  std::vector<Error> errors;
  if (!request.has_header()) errors.push_back(ErrMissingHeader);
  if (!request.has_diagnostic_event()) errors.push_back(Error::New("missing diagnostic event"));
  return Error::Join(std::move(errors));
}

counters::Counters ToCounters(const v1::Performance_counters& request) {
  counters::Counters out;
  for (const v1::Performance_counter& counter : request.performance_counters()) {
    // A repeated counter name keeps its last value: counters a=1 then a=2 give a map holding a=2.
    out.insert_or_assign(counter.name(), counter.value());
  }
  return out;
}

std::vector<openevents::OpenEvent> ToOpenEvents(const v1::Active_failures& request) {
  std::vector<openevents::OpenEvent> out;
  // One output per failure, in request order; the reserve avoids regrowth while filling.
  out.reserve(request.failure_size());
  for (const v1::Event& failure : request.failure()) {
    out.push_back(
        openevents::NewOpenEvent(failure.event_code(), failure.date_and_time_activation()));
  }
  return out;
}

configurations::ConfigurationData ToConfigurationData(const v1::Train_configuration& request) {
  // The keys are fixed names taken over as they are. The braces around rbc_id and issuing_kmc pick
  // the uint32_t constructor of amqp::Value and reject any narrowing conversion at compile time.
  return {
      {"Name", amqp::Value(request.name())},
      {"version", amqp::Value(request.version())},
      {"UniqueID", amqp::Value(request.uniqueid())},
      {"Installation_date", amqp::Value(request.installation_date())},
      {"Validity_start_date", amqp::Value(request.validity_start_date())},
      {"Validity_end_date", amqp::Value(request.validity_end_date())},
      {"Issuer", amqp::Value(request.issuer())},
      {"Extended_key_usage", amqp::Value(request.extended_key_usage())},
      {"RBC_ID", amqp::Value(uint32_t{request.rbc_id()})},
      {"issuing_KMC", amqp::Value(uint32_t{request.issuing_kmc()})},
  };
}

bool IsAmqpSendError(const Error& err) {
  // These three AMQP errors mean the broker side failed, not the request, so they map to a server
  // error.
  return Is(err, amqp::ErrSend) || Is(err, amqp::ErrDestroyed) || Is(err, amqp::ErrNoConnection);
}

int StatusForError(const Error& err) {
  // Send errors are tested first, so an error that matches both a send error and
  // ErrPayloadTooLarge gives 500, not the payload-too-large status. Anything unrecognised falls to
  // 400.
  if (IsAmqpSendError(err)) return httpserver::kStatusInternalServerError;
  if (Is(err, amqp::ErrPayloadTooLarge)) return kStatusPayloadTooLarge;
  return kStatusBadRequest;
}

void WriteResponseCodeBasedOnError(ResponseWriter& writer, const Error& err) {
  writer.WriteHeader(StatusForError(err));
}

// A push's send is bounded by the connection's send time-out (and its link creation by the
// connection's own bound); its answer waits for the outcome without holding a thread.

void Handler::HandleCounters(Request& request, ResponseWriter& writer) const {
  v1::Performance_counters message;
  if (!DecodeAndValidate(request, writer, message, "Failed to read counters request",
                         "Failed to decode counters json", ValidateCountersRequest,
                         "invalid counters request")) {
    return;
  }
  // The sequence check runs for every accepted request, before the push, whatever the push's
  // outcome turns out to be.
  services_.Counters.CheckSequence(message.header().sequence_number());
  // Deferring only after validation keeps rejected bodies on the synchronous 400 path handled
  // above.
  httpserver::DeferredAnswer answer = writer.Defer();
  // The runner reference is taken in its own statement, before answer is moved into Answering.
  // Argument evaluation order is unspecified, so calling Runner() inside the call could reach a
  // moved-from answer.
  Executor& runner = answer.Runner();
  services_.Counters.HandleCounters(runner, ToCounters(message),
                                    Answering(std::move(answer), [](const Error& err) {
                                      log::WithError(err).Warn("Failed to handle counter");
                                    }));
}

void Handler::HandleOpenEvents(Request& request, ResponseWriter& writer) const {
  v1::Active_failures message;
  if (!DecodeAndValidate(request, writer, message, "Failed to read open events request",
                         "Failed to decode open events json", ValidateOpenEventsRequest,
                         "invalid open events request")) {
    return;
  }
  services_.OpenEvents.CheckSequence(message.header().sequence_number());
  httpserver::DeferredAnswer answer = writer.Defer();
  Executor& runner = answer.Runner();
  services_.OpenEvents.HandleOpenEvents(runner, ToOpenEvents(message),
                                        Answering(std::move(answer), [](const Error& err) {
                                          log::WithError(err).Warn("Failed to handle open events");
                                        }));
}

void Handler::HandleEvent(Request& request, ResponseWriter& writer) const {
  v1::Diagnostics_event message;
  if (!DecodeAndValidate(request, writer, message, "Failed to read diagnostic event request",
                         "Failed to decode diagnostic event json", ValidateEventRequest,
                         "invalid diagnostic event request")) {
    return;
  }
  services_.Events.CheckSequence(message.header().sequence_number());
  const v1::Event& event = message.diagnostic_event();
  httpserver::DeferredAnswer answer = writer.Defer();
  Executor& runner = answer.Runner();
  // The warning lambda copies event_code because message is a local that is gone by the time the
  // push's outcome arrives.
  services_.Events.HandleEvent(
      runner, event.event_code(), proto::EnumName(event.event_class()),
      event.date_and_time_activation(), event.date_and_time_deactivation(),
      Answering(std::move(answer), [code = event.event_code()](const Error& err) {
        log::WithError(err).Warn("Failed to handle event '{}'", code);
      }));
}

void Handler::HandleConfiguration(Request& request, ResponseWriter& writer) const {
  v1::Train_configuration message;
  if (!DecodeAndValidate(request, writer, message, "Failed to read configuration request",
                         "Failed to decode configuration json", ValidateConfigurationRequest,
                         "invalid configuration request")) {
    return;
  }
  services_.Configurations.CheckSequence(message.header().sequence_number());
  httpserver::DeferredAnswer answer = writer.Defer();
  Executor& runner = answer.Runner();
  services_.Configurations.HandleConfigurations(
      runner, ToConfigurationData(message), Answering(std::move(answer), [](const Error& err) {
        log::WithError(err).Warn("Failed to handle configuration");
      }));
}

void Handler::HandleJru(Request& request, ResponseWriter& writer) const {
  v1::ETCS_JRU_message message;
  if (!DecodeAndValidate(request, writer, message, "Failed to read jru request",
                         "Failed to decode jru json", ValidateJruRequest, "invalid jru request")) {
    return;
  }
  services_.Jru.CheckSequence(message.header().sequence_number());
  // mutable_jru_messages gives writable bytes, so the service can change the JRU data in place
  // through the span. The span points into message, which lives only until this method returns.
  std::string& data = *message.mutable_jru_messages();
  httpserver::DeferredAnswer answer = writer.Defer();
  Executor& runner = answer.Runner();
  services_.Jru.HandleJru(runner,
                          std::span<uint8_t>(reinterpret_cast<uint8_t*>(data.data()), data.size()),
                          Answering(std::move(answer), [](const Error& err) {
                            log::WithError(err).Warn("Failed to handle jru messages");
                          }));
}

}  // namespace plo::api
