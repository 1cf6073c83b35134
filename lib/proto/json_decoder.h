// Strict decoding of TCMS request bodies (protobuf messages in their canonical JSON form) into
// generated messages, driven by the message descriptors. Every deviation from the mapping is an
// error: unknown or repeated keys, two members of one oneof, wrong JSON types, non-integral or
// out-of-range numbers, unknown enumeration names, bad Base64, invalid UTF-8, malformed JSON.
//
// Keys are matched case-sensitively by JSON name or declared field name; null leaves a field
// unset; enumerations are read by name or number (an undefined number is kept); integers and
// floats may also be given as JSON strings, floats also as "NaN", "Infinity", "-Infinity"; bytes
// are Base64 in either alphabet with or without padding. Maps and well-known types are not
// supported (the TCMS schemas have none): a body that gives such a field fails to decode.
#pragma once

#include <google/protobuf/message.h>
#include <simdjson.h>

#include <cstddef>
#include <functional>
#include <string>

#include "lib/base/error.h"
#include "lib/base/object_pool.h"

namespace plo::proto {

// Bytes past the end of a body that the JSON parser reads (never writes): the body's capacity
// must cover them. Equal to SIMDJSON_PADDING.
inline constexpr std::size_t kJsonPadding = 64;

// Nesting of objects and arrays deeper than this fails to decode.
inline constexpr std::size_t kMaxJsonDepth = 10000;

// A list (repeated field) with more elements than this fails to decode with ErrTooManyElements:
// a TCMS list holds a few thousand at most, and a body of many tiny elements ("[{},{},...]")
// would otherwise cost many times its size in decoded messages.
inline constexpr std::size_t kMaxListElements = 65536;
extern const Error ErrTooManyElements;  // "list has too many elements"

// Grows body's capacity to body.size() + kJsonPadding when it is smaller; size and content stay
// as they are. Reserve before filling a body to spare DecodeJson the reallocation.
void ReservePadding(std::string& body);

// Decodes body into out, which is cleared first and left cleared on failure. body is taken by
// reference only to reserve the padding the parser needs (see ReservePadding): its size and
// content are not changed, no copy is made when its capacity already suffices. The error text
// names the message type, the path of the offending field (measurements[3].AnalogValue) and what
// was wrong.
//
// Thread-safe: parsers are kept between calls and shared by every thread, one per decode that
// runs at the same time.
Error DecodeJson(std::string& body, google::protobuf::Message& out);

// A parser on loan from the pool DecodeJson uses, for a caller whose FieldReader keeps views into
// the parsed texts: they stay valid while the loan lives.
using JsonParser = ObjectPool<simdjson::dom::parser>::Loan;
JsonParser BorrowJsonParser();

// A repeated field of the decoded message (not of its sub-messages) that the caller reads
// itself: Read gets the field's JSON array and returns false to leave it to the decoder, which
// then reads it as usual, so that what Read turns down is decoded (or refused) exactly as without
// it. A field Read takes stays empty in the message.
struct FieldReader {
  const google::protobuf::FieldDescriptor* Field = nullptr;
  std::function<bool(simdjson::dom::array)> Read;
};

// DecodeJson with the caller's parser and a reader for one field.
Error DecodeJson(std::string& body, google::protobuf::Message& out, const JsonParser& parser,
                 const FieldReader& reader);

}  // namespace plo::proto
