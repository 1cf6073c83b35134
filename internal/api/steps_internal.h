// The steps every TCMS endpoint shares: decoding the body and answering success.
#pragma once

#include <google/protobuf/message.h>

#include "lib/httpserver/http.h"
#include "lib/logging/log.h"

namespace plo::api {

inline constexpr int kStatusBadRequest = 400;

// Decodes the body into message. The server hands over the whole body (one over its limit is
// answered 413 before any handler runs), so reading it cannot fail here. On a decoding failure
// logs the warning with the error, answers 400 and returns false.
bool decodeBody(httpserver::Request& request, httpserver::ResponseWriter& writer,
                google::protobuf::Message& message, log::FormatAt<> decodeWarning);

// 200 with the success body.
void writeSuccess(httpserver::ResponseWriter& writer);

}  // namespace plo::api
