// The steps every TCMS endpoint shares: decoding the body and answering success.
#pragma once

#include <google/protobuf/message.h>

#include "lib/httpserver/http.h"
#include "lib/logging/log.h"
#include "lib/proto/json_decoder.h"

namespace plo::api {

inline constexpr int kStatusBadRequest = 400;
inline constexpr int kStatusPayloadTooLarge = 413;

// Steps 1 and 2 of every endpoint: a body the server could not read whole (one over its limit
// is answered 413 before any handler runs) is logged with readWarning, one that does not decode
// with decodeWarning, each with the error; both are answered 400 (413 for a list longer than
// proto::kMaxListElements) and return false. The body is parsed with parser, and reader (when it
// has a Read) reads its field (see proto::FieldReader). Bodies of a mebibyte or more are decoded
// one at a time: parsing one takes several times its size.
bool DecodeBody(httpserver::Request& request, httpserver::ResponseWriter& writer,
                google::protobuf::Message& message, log::FormatAt<> readWarning,
                log::FormatAt<> decodeWarning,
                const proto::JsonParser& parser = proto::BorrowJsonParser(),
                const proto::FieldReader& reader = {});

// 200 with the success body.
void WriteSuccess(httpserver::ResponseWriter& writer);

}  // namespace plo::api
