/*
 * Serializes a protobuf message to compact JSON by walking its descriptor and reflection rather
 * than generated accessors. WriteJson creates one Writer, whose WriteMessage recurses through
 * WriteField, WriteMap, WriteMapKey and WriteValue, each appending straight to the shared out_
 * buffer; Take then hands that buffer over. FieldValue bundles a message, a field and an optional
 * repeated index so that the value writers read singular fields and repeated elements the same
 * way. A failing step returns a non-empty Error that stops the walk at once, leaving partial text
 * in out_ that WriteJson never returns.
 */
#include "lib/proto/json_writer.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/timestamp.pb.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "lib/proto/base64.h"

namespace plo::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Seconds from 1970-01-01T00:00:00Z to 0001-01-01T00:00:00Z and to 9999-12-31T23:59:59Z: the
// range of RFC 3339 years that a Timestamp may hold.
constexpr std::int64_t kTimestampMinSeconds = -62135596800;
constexpr std::int64_t kTimestampMaxSeconds = 253402300799;
constexpr std::int32_t kNanosPerSecond = 1'000'000'000;
constexpr std::int32_t kNanosPerMicro = 1'000;
constexpr std::int32_t kNanosPerMilli = 1'000'000;
// Any message declared in a file whose name begins with this is treated as a well-known type and
// refused by WriteMessage, except Timestamp, which is checked first.
constexpr std::string_view kWellKnownFilePrefix = "google/protobuf/";
// Bytes below this are control characters that JSON strings may not hold raw, so WriteString
// escapes them.
constexpr unsigned char kFirstPrintable = 0x20;
// Indexed only by a nibble (0 to 15), so the lookup stays in range.
constexpr std::string_view kHexDigits = "0123456789abcdef";

// One value of a field: the singular value (index < 0) or element index of a repeated field.
struct FieldValue {
  // Held by reference: a FieldValue must not outlive the message and descriptor it reads from.
  const Message& message;
  const FieldDescriptor& field;
  int index;

  const Reflection& MessageReflection() const { return *message.GetReflection(); }
  bool Repeated() const { return index >= 0; }

  // Each getter is valid only for the matching cpp_type, so callers pick one by switching on
  // field.cpp_type() first.
  std::int32_t Int32() const {
    return Repeated() ? MessageReflection().GetRepeatedInt32(message, &field, index)
                      : MessageReflection().GetInt32(message, &field);
  }
  std::int64_t Int64() const {
    return Repeated() ? MessageReflection().GetRepeatedInt64(message, &field, index)
                      : MessageReflection().GetInt64(message, &field);
  }
  std::uint32_t UInt32() const {
    return Repeated() ? MessageReflection().GetRepeatedUInt32(message, &field, index)
                      : MessageReflection().GetUInt32(message, &field);
  }
  std::uint64_t UInt64() const {
    return Repeated() ? MessageReflection().GetRepeatedUInt64(message, &field, index)
                      : MessageReflection().GetUInt64(message, &field);
  }
  float Float() const {
    return Repeated() ? MessageReflection().GetRepeatedFloat(message, &field, index)
                      : MessageReflection().GetFloat(message, &field);
  }
  double Double() const {
    return Repeated() ? MessageReflection().GetRepeatedDouble(message, &field, index)
                      : MessageReflection().GetDouble(message, &field);
  }
  bool Bool() const {
    return Repeated() ? MessageReflection().GetRepeatedBool(message, &field, index)
                      : MessageReflection().GetBool(message, &field);
  }
  int Enum() const {
    return Repeated() ? MessageReflection().GetRepeatedEnumValue(message, &field, index)
                      : MessageReflection().GetEnumValue(message, &field);
  }
  std::string String() const {
    return Repeated() ? MessageReflection().GetRepeatedString(message, &field, index)
                      : MessageReflection().GetString(message, &field);
  }
  const Message& SubMessage() const {
    return Repeated() ? MessageReflection().GetRepeatedMessage(message, &field, index)
                      : MessageReflection().GetMessage(message, &field);
  }
};

// Collects JSON text in out_ across recursive calls; call WriteMessage once, then Take.
class Writer {
 public:
  Error WriteMessage(const Message& message);
  // Moves the buffer out, leaving out_ in a moved-from state.
  std::string Take() { return std::move(out_); }

 private:
  Error WriteField(const Message& message, const FieldDescriptor& field);
  Error WriteMap(const Message& message, const FieldDescriptor& field);
  Error WriteMapKey(const FieldValue& key);
  Error WriteValue(const FieldValue& value);
  Error WriteTimestamp(const Message& message);
  Error WriteString(std::string_view text, const FieldDescriptor& field);
  template <typename T>
  void WriteNumber(T value);
  template <typename T>
  void WriteQuotedNumber(T value);
  template <typename T>
  void WriteFloat(T value);

  std::string out_;
};

Error Writer::WriteMessage(const Message& message) {
  const Descriptor& descriptor = *message.GetDescriptor();
  // Tested before the file-prefix check below, because Timestamp's own file also starts with the
  // well-known prefix.
  if (descriptor.well_known_type() == Descriptor::WELLKNOWNTYPE_TIMESTAMP) {
    return WriteTimestamp(message);
  }
  if (descriptor.file()->name().starts_with(kWellKnownFilePrefix)) {
    return Error::New(
        fmt::format("{} is not supported by this JSON writer", descriptor.full_name()));
  }
  // Descriptor order is declaration order; sorting by number makes output follow field numbers, so
  // a field numbered 1 declared after field 2 is still written first.
  std::vector<const FieldDescriptor*> fields;
  fields.reserve(descriptor.field_count());
  for (int i = 0; i < descriptor.field_count(); ++i) fields.push_back(descriptor.field(i));
  std::ranges::sort(fields, {}, &FieldDescriptor::number);

  const Reflection& reflection = *message.GetReflection();
  out_.push_back('{');
  bool first = true;
  // Fields outside any oneof are always written, so unset scalars appear with their zero value and
  // unset messages as null through WriteField.
  for (const FieldDescriptor* field : fields) {
    // Optional fields live in a (synthetic) oneof: left out when not set, like oneof members.
    if (field->containing_oneof() != nullptr && !reflection.HasField(message, field)) continue;
    if (!first) out_.push_back(',');
    first = false;
    out_.push_back('"');
    out_.append(field->json_name());  // protoc derives JSON names from letters, digits and '_'.
    out_.append("\":");
    // Returning here leaves the object unclosed; the caller discards out_ on any error.
    if (Error err = WriteField(message, *field)) return err;
  }
  out_.push_back('}');
  return {};
}

Error Writer::WriteField(const Message& message, const FieldDescriptor& field) {
  const Reflection& reflection = *message.GetReflection();
  // Map fields are also repeated fields of entry messages, so this test must come before
  // is_repeated or a map would be written as an array of entry objects.
  if (field.is_map()) return WriteMap(message, field);
  if (field.is_repeated()) {
    out_.push_back('[');
    // An empty repeated field yields "[]".
    const int size = reflection.FieldSize(message, &field);
    for (int i = 0; i < size; ++i) {
      if (i > 0) out_.push_back(',');
      if (Error err = WriteValue({message, field, i})) return err;
    }
    out_.push_back(']');
    return {};
  }
  // Only singular message fields check presence here; scalars without presence fall through and
  // write their default value.
  if (field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
      !reflection.HasField(message, &field)) {
    out_.append("null");
    return {};
  }
  return WriteValue({message, field, -1});
}

Error Writer::WriteMap(const Message& message, const FieldDescriptor& field) {
  const Reflection& reflection = *message.GetReflection();
  const FieldDescriptor& keyField = *field.message_type()->map_key();
  const FieldDescriptor& valueField = *field.message_type()->map_value();

  // Integer keys ascend as numbers, string keys as bytes, bool keys false before true.
  auto keyLess = [&keyField](const Message* a, const Message* b) {
    const FieldValue x{*a, keyField, -1};
    const FieldValue y{*b, keyField, -1};
    // Map keys can only be integral, bool or string types, so the default branch compares strings.
    switch (keyField.cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        return x.Int32() < y.Int32();
      case FieldDescriptor::CPPTYPE_INT64:
        return x.Int64() < y.Int64();
      case FieldDescriptor::CPPTYPE_UINT32:
        return x.UInt32() < y.UInt32();
      case FieldDescriptor::CPPTYPE_UINT64:
        return x.UInt64() < y.UInt64();
      case FieldDescriptor::CPPTYPE_BOOL:
        return x.Bool() < y.Bool();
      default:
        return x.String() < y.String();
    }
  };
  // Entry holding each key (for ordering) to the entry whose value is written: of two entries
  // with the same key the later wins, as it does when the map is parsed.
  std::map<const Message*, const Message*, decltype(keyLess)> entries(keyLess);
  const int size = reflection.FieldSize(message, &field);
  for (int i = 0; i < size; ++i) {
    const Message& entry = reflection.GetRepeatedMessage(message, &field, i);
    // insert_or_assign keeps the first entry as the map key but replaces the mapped entry.
    // Example: entries (5,true), (-7,false), (5,false) leave -7 mapped to the second entry and 5
    // to the third, written as {"-7":false,"5":false}.
    entries.insert_or_assign(&entry, &entry);
  }

  out_.push_back('{');
  bool first = true;
  for (const auto& [keyEntry, entry] : entries) {
    if (!first) out_.push_back(',');
    first = false;
    // The key is read from the winning entry; it equals keyEntry's key under keyLess.
    if (Error err = WriteMapKey({*entry, keyField, -1})) return err;
    out_.push_back(':');
    // A map entry's message value is written as an object even when the entry leaves it unset.
    if (valueField.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // GetMessage on an unset field yields the default instance, so an empty entry prints an
      // object of nulls and zeros instead of null.
      if (Error err = WriteMessage(entry->GetReflection()->GetMessage(*entry, &valueField))) {
        return err;
      }
    } else if (Error err = WriteValue({*entry, valueField, -1})) {
      return err;
    }
  }
  out_.push_back('}');
  return {};
}

// JSON object keys must be strings, so integer and bool keys are quoted.
Error Writer::WriteMapKey(const FieldValue& key) {
  switch (key.field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      WriteQuotedNumber(key.Int32());
      return {};
    case FieldDescriptor::CPPTYPE_INT64:
      WriteQuotedNumber(key.Int64());
      return {};
    case FieldDescriptor::CPPTYPE_UINT32:
      WriteQuotedNumber(key.UInt32());
      return {};
    case FieldDescriptor::CPPTYPE_UINT64:
      WriteQuotedNumber(key.UInt64());
      return {};
    case FieldDescriptor::CPPTYPE_BOOL:
      out_.append(key.Bool() ? "\"true\"" : "\"false\"");
      return {};
    default:
      // String keys get the same UTF-8 check and escaping as string values.
      return WriteString(key.String(), key.field);
  }
}

Error Writer::WriteValue(const FieldValue& value) {
  switch (value.field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      WriteNumber(value.Int32());
      return {};
    case FieldDescriptor::CPPTYPE_UINT32:
      WriteNumber(value.UInt32());
      return {};
    // 64-bit values are quoted because readers that parse JSON numbers as doubles lose precision
    // above 2^53; 32-bit values fit exactly and stay bare.
    case FieldDescriptor::CPPTYPE_INT64:
      WriteQuotedNumber(value.Int64());
      return {};
    case FieldDescriptor::CPPTYPE_UINT64:
      WriteQuotedNumber(value.UInt64());
      return {};
    case FieldDescriptor::CPPTYPE_FLOAT:
      WriteFloat(value.Float());
      return {};
    case FieldDescriptor::CPPTYPE_DOUBLE:
      WriteFloat(value.Double());
      return {};
    case FieldDescriptor::CPPTYPE_BOOL:
      out_.append(value.Bool() ? "true" : "false");
      return {};
    case FieldDescriptor::CPPTYPE_ENUM: {
      const int number = value.Enum();
      // Enum fields may hold numbers with no named value; those are written as bare numbers, for
      // example 33 as 33.
      const auto* named = value.field.enum_type()->FindValueByNumber(number);
      if (named == nullptr) {
        WriteNumber(number);
      } else {
        out_.push_back('"');
        out_.append(named->name());  // Enumeration value names are identifiers.
        out_.push_back('"');
      }
      return {};
    }
    case FieldDescriptor::CPPTYPE_STRING:
      // Bytes share CPPTYPE_STRING with strings; they are base64-encoded and skip the UTF-8 check
      // because they may hold any byte.
      if (value.field.type() == FieldDescriptor::TYPE_BYTES) {
        out_.push_back('"');
        out_.append(EncodeBase64(value.String()));
        out_.push_back('"');
        return {};
      }
      return WriteString(value.String(), value.field);
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // Only repeated elements and set singular messages reach here; unset singular ones became
      // null in WriteField.
      return WriteMessage(value.SubMessage());
  }
  return Error::New(fmt::format("{}: unsupported field type", value.field.full_name()));
}

Error Writer::WriteTimestamp(const Message& message) {
  google::protobuf::Timestamp timestamp;
  // Copies into a generated Timestamp so seconds and nanos can be read through plain accessors.
  timestamp.CopyFrom(message);
  const std::int64_t seconds = timestamp.seconds();
  const std::int32_t nanos = timestamp.nanos();
  // Seconds must lie within years 0001 to 9999 so the year prints as exactly four digits; nanos
  // must be a proper fraction of one second.
  if (seconds < kTimestampMinSeconds || seconds > kTimestampMaxSeconds || nanos < 0 ||
      nanos >= kNanosPerSecond) {
    return Error::New(
        fmt::format("invalid google.protobuf.Timestamp: seconds {} nanos {}", seconds, nanos));
  }
  using namespace std::chrono;
  const sys_seconds time{std::chrono::seconds{seconds}};
  // floor rounds negative times toward the earlier day: seconds -1 gives day -1 (1969-12-31) and a
  // time of day of 86399 s, printed as 23:59:59.
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss<std::chrono::seconds> clock{time - day};
  fmt::format_to(std::back_inserter(out_), "\"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                 static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                 static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(),
                 clock.seconds().count());
  // The fraction uses 0, 3, 6 or 9 digits, the fewest that stay exact: 42000000 gives ".042",
  // 42100000 (whole micros, not whole millis) gives ".042100", and 1 gives ".000000001".
  if (nanos % kNanosPerMilli == 0) {
    if (nanos != 0) fmt::format_to(std::back_inserter(out_), ".{:03}", nanos / kNanosPerMilli);
  } else if (nanos % kNanosPerMicro == 0) {
    fmt::format_to(std::back_inserter(out_), ".{:06}", nanos / kNanosPerMicro);
  } else {
    fmt::format_to(std::back_inserter(out_), ".{:09}", nanos);
  }
  out_.append("Z\"");
  return {};
}

Error Writer::WriteString(std::string_view text, const FieldDescriptor& field) {
  // The whole text is validated before anything is appended, so an invalid string never yields a
  // partial quoted value.
  if (!simdjson::validate_utf8(text.data(), text.size())) {
    return Error::New(fmt::format("{}: string is not valid UTF-8", field.full_name()));
  }
  out_.push_back('"');
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out_.append("\\\"");
        break;
      case '\\':
        out_.append("\\\\");
        break;
      case '\b':
        out_.append("\\b");
        break;
      case '\f':
        out_.append("\\f");
        break;
      case '\n':
        out_.append("\\n");
        break;
      case '\r':
        out_.append("\\r");
        break;
      case '\t':
        out_.append("\\t");
        break;
      default:
        // Compared as unsigned so UTF-8 bytes of 0x80 and above, which are negative where char is
        // signed, are not taken for control characters.
        if (byte < kFirstPrintable) {
          out_.append("\\u00");
          out_.push_back(kHexDigits[byte >> 4]);
          out_.push_back(kHexDigits[byte & 0xf]);
        } else {
          out_.push_back(c);
        }
    }
  }
  out_.push_back('"');
  return {};
}

template <typename T>
void Writer::WriteNumber(T value) {
  std::array<char, 24> buffer;  // Room for any 64-bit integer.
  // The longest 64-bit integer, "-9223372036854775808", has 20 characters, so the buffer never
  // overflows and result.ptr always marks the end of the digits.
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out_.append(buffer.data(), result.ptr);
}

template <typename T>
void Writer::WriteQuotedNumber(T value) {
  out_.push_back('"');
  WriteNumber(value);
  out_.push_back('"');
}

template <typename T>
void Writer::WriteFloat(T value) {
  if (std::isnan(value)) {
    out_.append("\"NaN\"");
  } else if (std::isinf(value)) {
    out_.append(value > 0 ? "\"Infinity\"" : "\"-Infinity\"");
  } else {
    std::array<char, 32> buffer;  // Room for the shortest form of any double.
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out_.append(buffer.data(), result.ptr);
  }
}

}  // namespace

// Each call uses a fresh Writer, so calls share no state. An error is prefixed with the message's
// full type name, as in "write X as JSON: X.name: string is not valid UTF-8".
Result<std::string> WriteJson(const google::protobuf::Message& message) {
  Writer writer;
  if (Error err = writer.WriteMessage(message)) {
    return Fail(Errorf(err, "write {} as JSON: {}", message.GetDescriptor()->full_name(), err));
  }
  return writer.Take();
}

}  // namespace plo::proto
