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
  if (Error err = validate(message)) {
    log::WithError(err).Warn(validationWarning);
    writer.WriteHeader(kStatusBadRequest);
    return false;
  }
  return true;
}

// The service's answer: success, or the status its error calls for.
void Answer(ResponseWriter& writer, const Error& err) {
  if (err) {
    WriteResponseCodeBasedOnError(writer, err);
  } else {
    WriteSuccess(writer);
  }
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
  std::vector<Error> errors;
  if (!request.has_header()) errors.push_back(ErrMissingHeader);
  if (!request.has_diagnostic_event()) errors.push_back(Error::New("missing diagnostic event"));
  return Error::Join(std::move(errors));
}

counters::Counters ToCounters(const v1::Performance_counters& request) {
  counters::Counters out;
  for (const v1::Performance_counter& counter : request.performance_counters()) {
    out.insert_or_assign(counter.name(), counter.value());
  }
  return out;
}

std::vector<openevents::OpenEvent> ToOpenEvents(const v1::Active_failures& request) {
  std::vector<openevents::OpenEvent> out;
  out.reserve(request.failure_size());
  for (const v1::Event& failure : request.failure()) {
    out.push_back(
        openevents::NewOpenEvent(failure.event_code(), failure.date_and_time_activation()));
  }
  return out;
}

configurations::ConfigurationData ToConfigurationData(const v1::Train_configuration& request) {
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
  return Is(err, amqp::ErrSend) || Is(err, amqp::ErrDestroyed) || Is(err, amqp::ErrNoConnection);
}

int StatusForError(const Error& err) {
  if (IsAmqpSendError(err)) return httpserver::kStatusInternalServerError;
  if (Is(err, amqp::ErrPayloadTooLarge)) return kStatusPayloadTooLarge;
  return kStatusBadRequest;
}

void WriteResponseCodeBasedOnError(ResponseWriter& writer, const Error& err) {
  writer.WriteHeader(StatusForError(err));
}

// No request context can be cancelled here: a send is bounded by the connection's send time-out
// (and its link creation by the connection's own bound).

void Handler::HandleCounters(Request& request, ResponseWriter& writer) const {
  v1::Performance_counters message;
  if (!DecodeAndValidate(request, writer, message, "Failed to read counters request",
                         "Failed to decode counters json", ValidateCountersRequest,
                         "invalid counters request")) {
    return;
  }
  services_.Counters.CheckSequence(message.header().sequence_number());
  Error err = services_.Counters.HandleCounters(Context::Background(), ToCounters(message));
  if (err) log::WithError(err).Warn("Failed to handle counter");
  Answer(writer, err);
}

void Handler::HandleOpenEvents(Request& request, ResponseWriter& writer) const {
  v1::Active_failures message;
  if (!DecodeAndValidate(request, writer, message, "Failed to read open events request",
                         "Failed to decode open events json", ValidateOpenEventsRequest,
                         "invalid open events request")) {
    return;
  }
  services_.OpenEvents.CheckSequence(message.header().sequence_number());
  Error err = services_.OpenEvents.HandleOpenEvents(Context::Background(), ToOpenEvents(message));
  if (err) log::WithError(err).Warn("Failed to handle open events");
  Answer(writer, err);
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
  Error err = services_.Events.HandleEvent(
      Context::Background(), event.event_code(), proto::EnumName(event.event_class()),
      event.date_and_time_activation(), event.date_and_time_deactivation());
  if (err) log::WithError(err).Warn("Failed to handle event '{}'", event.event_code());
  Answer(writer, err);
}

void Handler::HandleConfiguration(Request& request, ResponseWriter& writer) const {
  v1::Train_configuration message;
  if (!DecodeAndValidate(request, writer, message, "Failed to read configuration request",
                         "Failed to decode configuration json", ValidateConfigurationRequest,
                         "invalid configuration request")) {
    return;
  }
  services_.Configurations.CheckSequence(message.header().sequence_number());
  Error err = services_.Configurations.HandleConfigurations(Context::Background(),
                                                            ToConfigurationData(message));
  if (err) log::WithError(err).Warn("Failed to handle configuration");
  Answer(writer, err);
}

void Handler::HandleJru(Request& request, ResponseWriter& writer) const {
  v1::ETCS_JRU_message message;
  if (!DecodeAndValidate(request, writer, message, "Failed to read jru request",
                         "Failed to decode jru json", ValidateJruRequest, "invalid jru request")) {
    return;
  }
  services_.Jru.CheckSequence(message.header().sequence_number());
  std::string& data = *message.mutable_jru_messages();
  Error err = services_.Jru.HandleJru(
      Context::Background(),
      std::span<uint8_t>(reinterpret_cast<uint8_t*>(data.data()), data.size()));
  if (err) log::WithError(err).Warn("Failed to handle jru messages");
  Answer(writer, err);
}

}  // namespace plo::api
