// Validation of the TCMS messages that are forwarded to shore (counters, active failures,
// diagnostic events, train configurations, JRU data), their conversion into the services'
// inputs, and the status a service error is answered with.
#pragma once

#include <vector>

#include "internal/configurations/service.h"
#include "internal/counters/service.h"
#include "internal/openevents/service.h"
#include "lib/base/error.h"
#include "lib/httpserver/http.h"
#include "v1/ETCS_JRU_message.pb.h"
#include "v1/active_failures.pb.h"
#include "v1/configurations.pb.h"
#include "v1/diagnostic_event.pb.h"
#include "v1/performance_counters.pb.h"

namespace plo::api {

// errMissingHeader when the message has no header; success otherwise.
Error ValidateCountersRequest(const tcms_kova_interface::v1::Performance_counters& request);
Error ValidateOpenEventsRequest(const tcms_kova_interface::v1::Active_failures& request);
Error ValidateConfigurationRequest(const tcms_kova_interface::v1::Train_configuration& request);
Error ValidateJruRequest(const tcms_kova_interface::v1::ETCS_JRU_message& request);
// The failed checks joined, one per line: header, then "missing diagnostic event".
Error ValidateEventRequest(const tcms_kova_interface::v1::Diagnostics_event& request);

// Counter name to value; of two counters with one name the later wins.
counters::Counters ToCounters(const tcms_kova_interface::v1::Performance_counters& request);
// One open event per failure, in order: its code and activation time.
std::vector<openevents::OpenEvent> ToOpenEvents(
    const tcms_kova_interface::v1::Active_failures& request);
// Always the ten items "Name", "version", "UniqueID", "Installation_date",
// "Validity_start_date", "Validity_end_date", "Issuer", "Extended_key_usage" (texts), "RBC_ID"
// and "issuing_KMC" (unsigned 32-bit), also when the JSON left them out.
configurations::ConfigurationData ToConfigurationData(
    const tcms_kova_interface::v1::Train_configuration& request);

// True when err is, or wraps, a failure of the AMQP path: ErrSend, ErrDestroyed or
// ErrNoConnection.
bool IsAmqpSendError(const Error& err);

// The status of a failed push: 500 for a failure of the AMQP path (TCMS may try again), 413 for
// a message too large for one AMQP message (no retry can send it), 400 for any other error.
int StatusForError(const Error& err);

// Answers with statusForError(err); no body.
void WriteResponseCodeBasedOnError(httpserver::ResponseWriter& writer, const Error& err);

}  // namespace plo::api
