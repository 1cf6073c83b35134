// Typed payloads: an enumeration file plus a source of values gives the payload list of a shore
// message, one element per field in field order, each converted to the AMQP type the field names
// (or null). Failures of single fields never stop the list; they are joined into one error.
// Stateless apart from log lines; safe from any number of threads.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "lib/amqp/value.h"
#include "lib/base/error.h"
#include "lib/enumeration/enumeration.h"

namespace plo::enumeration {

// Looks a value up by name; a null value means "no value".
using Lookup = std::function<Result<amqp::Value>(std::string_view name)>;
// Gives the value of a field; a null value means "no value".
using ValueRetriever = std::function<Result<amqp::Value>(const Field& field)>;

// A retriever that looks up the field's name.
ValueRetriever RetrieveValueByFieldName(Lookup lookup);

// Values: exactly one element per field of the file, in field order, null where a field failed.
// Error: every field's error, in field order, one per line; success when no field failed.
using EnumerationList = Partial<amqp::List>;

EnumerationList MakeEnumerationList(const Lookup& lookup, const EnumerationV1& enumeration);
EnumerationList MakeEnumerationListWithRetriever(const ValueRetriever& retriever,
                                                 const EnumerationV1& enumeration);

// The number of elements that are not null.
size_t CountEnumeratedValues(const amqp::List& values);

// A retrieved value of a primitive-typed field as the field's AMQP type: a value of exactly the
// accepted kind passes unchanged (no widening), a text is parsed.
Result<amqp::Value> VerifyType(const amqp::Value& value, const Field& field);

// Success when MakeEnumerationList converts values of the field's type (for "booleans" and
// "antivalents", of its sub-fields too); otherwise why it cannot. Needs no value.
Error CheckFieldType(const Field& field);

// A "booleans" (up to 8 flags) or "antivalents" (up to 4 two-bit values) field packed into one
// ubyte, its first sub-field in the most significant position; null when a sub-field has no value.
Result<amqp::Value> CalculateBitfield(const Field& field, const ValueRetriever& retriever);

}  // namespace plo::enumeration
