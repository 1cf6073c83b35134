// Writes a generated message in the canonical JSON form with every unpopulated field emitted:
// fields in field-number order under their JSON names, zero values for fields without presence,
// null for unset message fields, unset optional (and oneof) fields left out, map keys in ascending
// order, enumeration names, RFC 3339 timestamps, shortest round-trip floats, compact output.
// Used for the rolling-stock-information message; works for any message without well-known types
// other than google.protobuf.Timestamp.
#pragma once

#include <google/protobuf/message.h>

#include <string>

#include "lib/base/error.h"

namespace plo::proto {

// The JSON text of message. Fails (naming the field) on a string field that is not valid UTF-8,
// on a Timestamp outside 0001-01-01..9999-12-31 or with nanos outside [0, 999999999], and on a
// well-known type other than Timestamp. Thread-safe for distinct or unmodified messages.
Result<std::string> WriteJson(const google::protobuf::Message& message);

}  // namespace plo::proto
