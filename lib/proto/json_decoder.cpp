#include "lib/proto/json_decoder.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <simdjson.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <ranges>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/base/mutex.h"
#include "lib/base/object_pool.h"
#include "lib/proto/base64.h"

namespace plo::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using simdjson::dom::element_type;

static_assert(kJsonPadding == simdjson::SIMDJSON_PADDING);

// A parser starts with room for a typical measurement snapshot; one that grew past the retained
// limit for an unusually large body is dropped after it, so that the process does not keep
// several times the largest body it ever saw.
constexpr std::size_t kInitialParserCapacity = 64 * 1024;
constexpr std::size_t kMaxRetainedParserCapacity = 1024 * 1024;

constexpr std::string_view kWellKnownFilePrefix = "google/protobuf/";
constexpr int kBitsPerWord = 64;
constexpr std::size_t kInlineSeenWords = 2;
// Integers below 2^53 survive the trip through a double exactly; an integral double from 2^53 on
// may have been rounded from the text (simdjson reads fraction and exponent forms as doubles).
constexpr double kExactDoubleIntegerLimit = 9007199254740992.0;
// The smallest magnitude that rounds to infinity as a float: FLT_MAX plus half a unit in the
// last place. Anything below it rounds to a finite float.
constexpr double kFloatOverflow = 0x1.ffffffp127;
// Exponents are read saturated at this magnitude, which is beyond the number of digits any body
// can hold: a larger exponent under- or overflows whatever digits come with it.
constexpr std::int64_t kExponentLimit = 1'000'000'000;
constexpr std::uint64_t kDecimalBase = 10;
constexpr std::string_view kNaN = "NaN";
constexpr std::string_view kInfinity = "Infinity";
constexpr std::string_view kNegativeInfinity = "-Infinity";

enum class Kind {
  Int32,
  Int64,
  UInt32,
  UInt64,
  Float,
  Double,
  Bool,
  Enum,
  String,
  Bytes,
  Message,
  Unsupported
};

struct MessageTable;

struct FieldEntry {
  const FieldDescriptor* field;
  Kind kind;
  const MessageTable* message;   // The table of a message field's type, otherwise null.
  int oneof;                     // Index of the field's (real) oneof, or -1.
  std::string_view unsupported;  // Why a field of Kind::Unsupported cannot be read.
};

struct KeyEntry {
  std::string_view key;  // The descriptor's name or JSON name, never empty.
  int field;             // Index into MessageTable::fields.
};

std::uint64_t Load8(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Keys are short: eight bytes at a time (the last eight overlapping), and bytewise below eight,
// beats a call to memcmp, which showed in profiles.
bool SameKey(std::string_view a, std::string_view b) {
  constexpr std::size_t kWord = sizeof(std::uint64_t);
  const std::size_t size = a.size();
  if (size != b.size()) return false;
  if (size < kWord) {
    for (std::size_t i = 0; i < size; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  for (std::size_t i = 0; i + kWord < size; i += kWord) {
    if (Load8(a.data() + i) != Load8(b.data() + i)) return false;
  }
  return Load8(a.data() + size - kWord) == Load8(b.data() + size - kWord);
}

// A cheap hash of a key for the open-addressing key table: length and three letters tell the
// keys of the TCMS messages apart nearly always; collisions are resolved by probing.
std::size_t KeyHash(std::string_view key) {
  constexpr std::size_t kLengthFactor = 0x9e3779b1;
  constexpr std::size_t kFirstFactor = 31;
  constexpr std::size_t kLastFactor = 131;
  if (key.empty()) return 0;
  return key.size() * kLengthFactor ^ static_cast<unsigned char>(key.front()) * kFirstFactor ^
         static_cast<unsigned char>(key.back()) * kLastFactor ^
         static_cast<unsigned char>(key[key.size() / 2]);
}

// What the decoder needs of one message type, derived once from its descriptor.
struct MessageTable {
  const Descriptor* descriptor;
  std::vector<FieldEntry> fields;  // By field index.
  std::vector<KeyEntry> keys;      // JSON names, then declared names that differ.
  std::vector<int> slots;          // Open addressing by KeyHash: index into keys, or -1.
  int seenWords;                   // Words of the per-object bitset: fields, then oneofs.

  // The index of the field that key names, or -1.
  int Find(std::string_view key) const {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t slot = KeyHash(key) & mask; slots[slot] >= 0; slot = (slot + 1) & mask) {
      const KeyEntry& candidate = keys[static_cast<std::size_t>(slots[slot])];
      if (SameKey(candidate.key, key)) return candidate.field;
    }
    return -1;
  }
};

Kind KindOf(const FieldDescriptor& field, std::string_view& unsupported) {
  if (field.is_map()) {
    unsupported = "map fields are not supported";
    return Kind::Unsupported;
  }
  switch (field.type()) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_SINT32:
    case FieldDescriptor::TYPE_SFIXED32:
      return Kind::Int32;
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_SFIXED64:
      return Kind::Int64;
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_FIXED32:
      return Kind::UInt32;
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64:
      return Kind::UInt64;
    case FieldDescriptor::TYPE_FLOAT:
      return Kind::Float;
    case FieldDescriptor::TYPE_DOUBLE:
      return Kind::Double;
    case FieldDescriptor::TYPE_BOOL:
      return Kind::Bool;
    case FieldDescriptor::TYPE_ENUM:
      return Kind::Enum;
    case FieldDescriptor::TYPE_STRING:
      return Kind::String;
    case FieldDescriptor::TYPE_BYTES:
      return Kind::Bytes;
    case FieldDescriptor::TYPE_MESSAGE:
      if (field.message_type()->file()->name().starts_with(kWellKnownFilePrefix)) {
        unsupported = "well-known types are not supported";
        return Kind::Unsupported;
      }
      return Kind::Message;
    case FieldDescriptor::TYPE_GROUP:
      break;
  }
  unsupported = "groups are not supported";
  return Kind::Unsupported;
}

// The tables of every message type decoded so far. Tables are built on first use, never change
// afterwards and live as long as the process (like the descriptors they refer to).
class Registry {
 public:
  static Registry& Instance() {
    static Registry registry;
    return registry;
  }

  const MessageTable& Get(const Descriptor& descriptor) {
    MutexLock lock(mutex_);
    return BuildLocked(descriptor);
  }

 private:
  const MessageTable& BuildLocked(const Descriptor& descriptor) PLO_REQUIRES(mutex_) {
    auto [it, inserted] = tables_.try_emplace(&descriptor);
    if (!inserted) return *it->second;
    it->second = std::make_unique<MessageTable>();
    // Registered before its fields are filled, so that a recursive type finds itself.
    MessageTable& table = *it->second;
    table.descriptor = &descriptor;
    const int fieldCount = descriptor.field_count();
    table.fields.reserve(fieldCount);
    for (int i = 0; i < fieldCount; ++i) {
      const FieldDescriptor& field = *descriptor.field(i);
      FieldEntry entry{&field, Kind::Unsupported, nullptr, -1, {}};
      entry.kind = KindOf(field, entry.unsupported);
      if (entry.kind == Kind::Message) entry.message = &BuildLocked(*field.message_type());
      if (field.real_containing_oneof() != nullptr) {
        entry.oneof = field.real_containing_oneof()->index();
      }
      table.fields.push_back(entry);
      table.keys.push_back({field.json_name(), i});
    }
    for (int i = 0; i < fieldCount; ++i) {
      const FieldDescriptor& field = *descriptor.field(i);
      if (field.name() != field.json_name()) table.keys.push_back({field.name(), i});
    }
    // At most half full, so that probing stays short and always finds an empty slot.
    table.slots.assign(std::bit_ceil(2 * table.keys.size() + 1), -1);
    const std::size_t mask = table.slots.size() - 1;
    for (std::size_t k = 0; k < table.keys.size(); ++k) {
      std::size_t slot = KeyHash(table.keys[k].key) & mask;
      while (table.slots[slot] >= 0) slot = (slot + 1) & mask;
      table.slots[slot] = static_cast<int>(k);
    }
    const int bits = fieldCount + descriptor.oneof_decl_count();
    table.seenWords = (bits + kBitsPerWord - 1) / kBitsPerWord;
    return table;
  }

  Mutex mutex_;
  std::unordered_map<const Descriptor*, std::unique_ptr<MessageTable>> tables_
      PLO_GUARDED_BY(mutex_);
};

// Parsers kept between calls, one per decode that ran at the same time; see
// kMaxRetainedParserCapacity.
ObjectPool<simdjson::dom::parser>& Parsers() {
  static ObjectPool<simdjson::dom::parser> parsers(
      [] {
        auto parser = std::make_unique<simdjson::dom::parser>();
        // Failure to allocate leaves the parser empty; it allocates again on its first parse.
        if (parser->allocate(kInitialParserCapacity, kMaxJsonDepth) != simdjson::SUCCESS) {
          parser = std::make_unique<simdjson::dom::parser>();
        }
        return parser;
      },
      [](const simdjson::dom::parser& parser) {
        return parser.capacity() <= kMaxRetainedParserCapacity;
      });
  return parsers;
}

std::string_view TypeName(element_type type) {
  switch (type) {
    case element_type::OBJECT:
      return "an object";
    case element_type::ARRAY:
      return "an array";
    case element_type::STRING:
      return "a string";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE:
      return "a number";
    case element_type::BOOL:
      return "a boolean";
    case element_type::NULL_VALUE:
      return "null";
  }
  return "an unknown JSON type";
}

// A JSON number's text split into its parts (the grammar of RFC 8259, nothing more).
struct NumberText {
  bool negative = false;
  std::string_view integer;   // Digits before the point.
  std::string_view fraction;  // Digits after the point.
  std::int64_t exponent = 0;  // Saturated at kExponentLimit.

  std::size_t DigitCount() const { return integer.size() + fraction.size(); }
  // The i-th digit of integer followed by fraction, as a number.
  unsigned Digit(std::size_t i) const {
    const char c = i < integer.size() ? integer[i] : fraction[i - integer.size()];
    return static_cast<unsigned>(c - '0');
  }
  // The power of ten of the last digit: the value is digits * 10^Scale().
  std::int64_t Scale() const { return exponent - static_cast<std::int64_t>(fraction.size()); }
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<NumberText> ScanNumber(std::string_view text) {
  NumberText number;
  std::size_t i = 0;
  auto digits = [&]() {
    const std::size_t start = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    return text.substr(start, i - start);
  };
  if (i < text.size() && text[i] == '-') {
    number.negative = true;
    ++i;
  }
  number.integer = digits();
  if (number.integer.empty() || (number.integer.size() > 1 && number.integer[0] == '0')) {
    return std::nullopt;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    number.fraction = digits();
    if (number.fraction.empty()) return std::nullopt;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negativeExponent = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negativeExponent = text[i++] == '-';
    const std::string_view exponent = digits();
    if (exponent.empty()) return std::nullopt;
    for (char c : exponent) {
      if (number.exponent < kExponentLimit) {
        number.exponent = number.exponent * static_cast<std::int64_t>(kDecimalBase) + (c - '0');
      }
    }
    if (negativeExponent) number.exponent = -number.exponent;
  }
  if (i != text.size()) return std::nullopt;
  return number;
}

// An integer read from JSON before its range is checked against the field's type.
struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

template <typename T>
std::optional<T> InRange(const Integer& value) {
  using Limits = std::numeric_limits<T>;
  if (value.negative) {
    // The magnitude of the most negative value, computed without overflow.
    const auto maxNegative = static_cast<std::uint64_t>(-(Limits::min() + 1)) + 1;
    if (value.magnitude == 0) return T{0};
    if (!Limits::is_signed || value.magnitude > maxNegative) return std::nullopt;
    return static_cast<T>(-static_cast<T>(value.magnitude - 1) - 1);
  }
  if (value.magnitude > static_cast<std::uint64_t>(Limits::max())) return std::nullopt;
  return static_cast<T>(value.magnitude);
}

// Where the decoder stands, for error texts: a key of an object or an index into an array.
struct PathSegment {
  std::string_view key;
  std::ptrdiff_t index;  // >= 0 for an array element; the key is then unused.
};

// Writes decoded values into a field: sets a singular field or appends to a repeated one. Holds
// the reflection because fetching it per value is measurably slow.
struct Target {
  Message& message;
  const Reflection& reflection;
  const FieldDescriptor& field;
  bool repeated;

  void Int32(std::int32_t v) const {
    repeated ? reflection.AddInt32(&message, &field, v) : reflection.SetInt32(&message, &field, v);
  }
  void Int64(std::int64_t v) const {
    repeated ? reflection.AddInt64(&message, &field, v) : reflection.SetInt64(&message, &field, v);
  }
  void UInt32(std::uint32_t v) const {
    repeated ? reflection.AddUInt32(&message, &field, v)
             : reflection.SetUInt32(&message, &field, v);
  }
  void UInt64(std::uint64_t v) const {
    repeated ? reflection.AddUInt64(&message, &field, v)
             : reflection.SetUInt64(&message, &field, v);
  }
  void Float(float v) const {
    repeated ? reflection.AddFloat(&message, &field, v) : reflection.SetFloat(&message, &field, v);
  }
  void Double(double v) const {
    repeated ? reflection.AddDouble(&message, &field, v)
             : reflection.SetDouble(&message, &field, v);
  }
  void Bool(bool v) const {
    repeated ? reflection.AddBool(&message, &field, v) : reflection.SetBool(&message, &field, v);
  }
  void Enum(int v) const {
    repeated ? reflection.AddEnumValue(&message, &field, v)
             : reflection.SetEnumValue(&message, &field, v);
  }
  void String(std::string v) const {
    repeated ? reflection.AddString(&message, &field, std::move(v))
             : reflection.SetString(&message, &field, std::move(v));
  }
  // A new element of a repeated message field, or the singular message field, with its
  // reflection. Elements of one repeated field share their class and so their reflection: it is
  // fetched once per field, since fetching it is measurably slow.
  std::pair<Message*, const Reflection*> SubMessage() const {
    if (!repeated) {
      Message* sub = reflection.MutableMessage(&message, &field);
      return {sub, sub->GetReflection()};
    }
    Message* element = reflection.AddMessage(&message, &field);
    if (elementReflection == nullptr) elementReflection = element->GetReflection();
    return {element, elementReflection};
  }

  mutable const Reflection* elementReflection = nullptr;
};

class Decoder {
 public:
  // reader, when given, reads its field of top-level message (see FieldReader).
  Decoder(const Message* topLevel, const FieldReader* reader)
      : topLevel_(topLevel), reader_(reader) {}

  bool DecodeObject(simdjson::dom::object object, const MessageTable& table, Message& message,
                    const Reflection& reflection);

  // The failure: the path where it happened and what was wrong.
  std::string ErrorText() const;
  // The failure was a list longer than kMaxListElements.
  bool TooManyElements() const { return tooManyElements_; }

 private:
  bool DecodeField(simdjson::dom::element value, const FieldEntry& entry, Message& message,
                   const Reflection& reflection);
  bool DecodeValue(simdjson::dom::element value, const FieldEntry& entry, const Target& target);
  bool ReadInteger(simdjson::dom::element value, Integer& out);
  template <typename T>
  bool ReadIntegerAs(simdjson::dom::element value, std::string_view typeName, T& out);
  bool ReadFloating(simdjson::dom::element value, double& out);
  bool WrongType(std::string_view expected, simdjson::dom::element value);
  bool Fail(std::string what) {
    error_ = std::move(what);
    return false;
  }

  bool ReadByReader(simdjson::dom::element value, const FieldEntry& entry,
                    const Message& message) const;

  const Message* topLevel_;
  const FieldReader* reader_;
  // Where the failure happened, innermost segment first (filled while unwinding).
  std::vector<PathSegment> path_;
  std::string error_;
  bool tooManyElements_ = false;
};

std::string Decoder::ErrorText() const {
  std::string text;
  for (const PathSegment& segment : std::views::reverse(path_)) {
    if (segment.index >= 0) {
      fmt::format_to(std::back_inserter(text), "[{}]", segment.index);
    } else {
      if (!text.empty()) text.push_back('.');
      text.append(segment.key);
    }
  }
  if (text.empty()) return error_;
  return fmt::format("{}: {}", text, error_);
}

bool Decoder::DecodeObject(simdjson::dom::object object, const MessageTable& table,
                           Message& message, const Reflection& reflection) {
  // Which fields and oneofs were seen in this object: a bitset on the stack for every message
  // of ordinary size.
  std::array<std::uint64_t, kInlineSeenWords> inlineSeen{};
  std::vector<std::uint64_t> largeSeen;
  std::uint64_t* seen = inlineSeen.data();
  if (table.seenWords > static_cast<int>(kInlineSeenWords)) {
    largeSeen.resize(static_cast<std::size_t>(table.seenWords));
    seen = largeSeen.data();
  }
  const int fieldCount = static_cast<int>(table.fields.size());
  auto testAndSet = [seen](int bit) {
    std::uint64_t& word = seen[bit / kBitsPerWord];
    const std::uint64_t mask = std::uint64_t{1} << (bit % kBitsPerWord);
    const bool was = (word & mask) != 0;
    word |= mask;
    return was;
  };
  for (auto [key, value] : object) {
    auto fail = [&](std::string what) {
      path_.push_back({key, -1});
      return Fail(std::move(what));
    };
    const int field = table.Find(key);
    if (field < 0) return fail("unknown field");
    const FieldEntry& entry = table.fields[field];
    if (testAndSet(field)) {
      return fail(fmt::format("field {} given more than once", entry.field->name()));
    }
    if (value.is_null()) continue;
    if (entry.oneof >= 0 && testAndSet(fieldCount + entry.oneof)) {
      return fail(fmt::format("more than one member of oneof {} given",
                              entry.field->real_containing_oneof()->name()));
    }
    if (ReadByReader(value, entry, message)) continue;
    if (!DecodeField(value, entry, message, reflection)) {
      path_.push_back({key, -1});
      return false;
    }
  }
  return true;
}

bool Decoder::ReadByReader(simdjson::dom::element value, const FieldEntry& entry,
                           const Message& message) const {
  if (reader_ == nullptr || &message != topLevel_ || entry.field != reader_->Field) return false;
  simdjson::dom::array array;
  // A list too long is left to the decoder, which refuses it.
  return value.get_array().get(array) == simdjson::SUCCESS && array.size() <= kMaxListElements &&
         reader_->Read(array);
}

bool Decoder::DecodeField(simdjson::dom::element value, const FieldEntry& entry, Message& message,
                          const Reflection& reflection) {
  if (entry.kind == Kind::Unsupported) return Fail(std::string(entry.unsupported));
  if (!entry.field->is_repeated()) {
    return DecodeValue(value, entry, {message, reflection, *entry.field, false});
  }
  simdjson::dom::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) return WrongType("an array", value);
  if (array.size() > kMaxListElements) {
    tooManyElements_ = true;
    return Fail(fmt::format("{}: more than {}", ErrTooManyElements, kMaxListElements));
  }
  const Target target{message, reflection, *entry.field, true};
  std::ptrdiff_t index = 0;
  for (simdjson::dom::element item : array) {
    const bool decoded = item.is_null() ? Fail("null is not allowed as a list element")
                                        : DecodeValue(item, entry, target);
    if (!decoded) {
      path_.push_back({{}, index});
      return false;
    }
    ++index;
  }
  return true;
}

bool Decoder::DecodeValue(simdjson::dom::element value, const FieldEntry& entry,
                          const Target& target) {
  switch (entry.kind) {
    case Kind::Int32: {
      std::int32_t v;
      if (!ReadIntegerAs(value, "int32", v)) return false;
      target.Int32(v);
      return true;
    }
    case Kind::Int64: {
      std::int64_t v;
      if (!ReadIntegerAs(value, "int64", v)) return false;
      target.Int64(v);
      return true;
    }
    case Kind::UInt32: {
      std::uint32_t v;
      if (!ReadIntegerAs(value, "uint32", v)) return false;
      target.UInt32(v);
      return true;
    }
    case Kind::UInt64: {
      std::uint64_t v;
      if (!ReadIntegerAs(value, "uint64", v)) return false;
      target.UInt64(v);
      return true;
    }
    case Kind::Float: {
      double v;
      if (!ReadFloating(value, v)) return false;
      if (std::isfinite(v) && std::fabs(v) >= kFloatOverflow) {
        return Fail(fmt::format("{} is out of range for float", v));
      }
      target.Float(static_cast<float>(v));
      return true;
    }
    case Kind::Double: {
      double v;
      if (!ReadFloating(value, v)) return false;
      target.Double(v);
      return true;
    }
    case Kind::Bool: {
      bool v;
      if (value.get_bool().get(v) != simdjson::SUCCESS) return WrongType("true or false", value);
      target.Bool(v);
      return true;
    }
    case Kind::Enum: {
      std::string_view name;
      if (value.get_string().get(name) == simdjson::SUCCESS) {
        const auto* named = entry.field->enum_type()->FindValueByName(std::string(name));
        if (named == nullptr) {
          return Fail(fmt::format("unknown name \"{}\" for enumeration {}", name,
                                  entry.field->enum_type()->full_name()));
        }
        target.Enum(named->number());
        return true;
      }
      if (!value.is_number()) return WrongType("an enumeration name or number", value);
      std::int32_t v;
      if (!ReadIntegerAs(value, "an enumeration number", v)) return false;
      target.Enum(v);
      return true;
    }
    case Kind::String: {
      // The parser has checked the UTF-8 of the body and of every \u escape (no lone surrogates).
      std::string_view v;
      if (value.get_string().get(v) != simdjson::SUCCESS) return WrongType("a string", value);
      target.String(std::string(v));
      return true;
    }
    case Kind::Bytes: {
      std::string_view text;
      if (value.get_string().get(text) != simdjson::SUCCESS) {
        return WrongType("a Base64 string", value);
      }
      std::optional<std::string> bytes = DecodeBase64(text);
      if (!bytes) return Fail("invalid Base64");
      target.String(std::move(*bytes));
      return true;
    }
    case Kind::Message: {
      simdjson::dom::object object;
      if (value.get_object().get(object) != simdjson::SUCCESS) return WrongType("an object", value);
      const auto [sub, reflection] = target.SubMessage();
      return DecodeObject(object, *entry.message, *sub, *reflection);
    }
    case Kind::Unsupported:
      break;
  }
  return Fail(std::string(entry.unsupported));
}

bool Decoder::ReadInteger(simdjson::dom::element value, Integer& out) {
  switch (value.type()) {
    case element_type::INT64: {
      const std::int64_t v = value.get_int64().value_unsafe();
      out.negative = v < 0;
      // Two's complement negation in unsigned arithmetic: exact for the most negative value too.
      out.magnitude =
          out.negative ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
      return true;
    }
    case element_type::UINT64:
      out.magnitude = value.get_uint64().value_unsafe();
      return true;
    case element_type::DOUBLE: {
      const double v = value.get_double().value_unsafe();
      if (std::trunc(v) != v) return Fail(fmt::format("{} is not an integer", v));
      if (std::fabs(v) >= kExactDoubleIntegerLimit) {
        return Fail(fmt::format(
            "{} in fraction or exponent form is too large to read exactly; write it as an integer",
            v));
      }
      out.negative = v < 0;
      out.magnitude = static_cast<std::uint64_t>(std::fabs(v));
      return true;
    }
    case element_type::STRING: {
      const std::string_view text = value.get_string().value_unsafe();
      const std::optional<NumberText> number = ScanNumber(text);
      if (!number) return Fail(fmt::format("\"{}\" is not a number", text));
      out.negative = number->negative;
      out.magnitude = 0;
      // The digits that form the integer part; the rest must be zeros.
      const std::int64_t count = static_cast<std::int64_t>(number->DigitCount());
      const std::int64_t kept = count + number->Scale();
      for (std::int64_t i = 0; i < count; ++i) {
        const unsigned digit = number->Digit(static_cast<std::size_t>(i));
        if (i >= kept) {
          if (digit != 0) return Fail(fmt::format("\"{}\" is not an integer", text));
          continue;
        }
        if (out.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / kDecimalBase) {
          return Fail(fmt::format("\"{}\" is out of range", text));
        }
        out.magnitude = out.magnitude * kDecimalBase + digit;
      }
      for (std::int64_t i = count; i < kept && out.magnitude != 0; ++i) {
        if (out.magnitude > std::numeric_limits<std::uint64_t>::max() / kDecimalBase) {
          return Fail(fmt::format("\"{}\" is out of range", text));
        }
        out.magnitude *= kDecimalBase;
      }
      return true;
    }
    default:
      return WrongType("an integer", value);
  }
}

template <typename T>
bool Decoder::ReadIntegerAs(simdjson::dom::element value, std::string_view typeName, T& out) {
  Integer integer;
  if (!ReadInteger(value, integer)) return false;
  const std::optional<T> inRange = InRange<T>(integer);
  if (!inRange) {
    return Fail(fmt::format("{}{} is out of range for {}", integer.negative ? "-" : "",
                            integer.magnitude, typeName));
  }
  out = *inRange;
  return true;
}

bool Decoder::ReadFloating(simdjson::dom::element value, double& out) {
  switch (value.type()) {
    case element_type::INT64:
      out = static_cast<double>(value.get_int64().value_unsafe());
      return true;
    case element_type::UINT64:
      out = static_cast<double>(value.get_uint64().value_unsafe());
      return true;
    case element_type::DOUBLE:
      out = value.get_double().value_unsafe();
      return true;
    case element_type::STRING: {
      const std::string_view text = value.get_string().value_unsafe();
      if (text == kNaN) {
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
      }
      if (text == kInfinity || text == kNegativeInfinity) {
        out = text == kInfinity ? std::numeric_limits<double>::infinity()
                                : -std::numeric_limits<double>::infinity();
        return true;
      }
      const std::optional<NumberText> number = ScanNumber(text);
      if (!number) return Fail(fmt::format("\"{}\" is not a number", text));
      const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
      if (result.ec == std::errc::result_out_of_range) {
        // Out of range either way: too large is an error, too small reads as zero (as it does
        // for a JSON number). The value is below one when its first non-zero digit is.
        std::size_t first = 0;
        while (first < number->DigitCount() && number->Digit(first) == 0) ++first;
        const std::int64_t order =
            static_cast<std::int64_t>(number->DigitCount() - 1 - first) + number->Scale();
        if (order >= 0) return Fail(fmt::format("\"{}\" is out of range", text));
        out = number->negative ? -0.0 : 0.0;
        return true;
      }
      if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return Fail(fmt::format("\"{}\" is not a number", text));
      }
      return true;
    }
    default:
      return WrongType("a number", value);
  }
}

bool Decoder::WrongType(std::string_view expected, simdjson::dom::element value) {
  return Fail(fmt::format("expected {}, got {}", expected, TypeName(value.type())));
}

}  // namespace

const Error ErrTooManyElements = Error::New("list has too many elements");

void ReservePadding(std::string& body) {
  if (body.capacity() < body.size() + kJsonPadding) body.reserve(body.size() + kJsonPadding);
}

Error DecodeJson(std::string& body, google::protobuf::Message& out) {
  return DecodeJson(body, out, BorrowJsonParser(), {});
}

JsonParser BorrowJsonParser() { return Parsers().Borrow(); }

Error DecodeJson(std::string& body, google::protobuf::Message& out, const JsonParser& parser,
                 const FieldReader& reader) {
  out.Clear();
  const Descriptor& descriptor = *out.GetDescriptor();
  const MessageTable& table = Registry::Instance().Get(descriptor);
  ReservePadding(body);

  std::string failure;
  bool tooManyElements = false;
  simdjson::dom::element root;
  if (auto code = parser->parse(simdjson::padded_string_view(body)).get(root);
      code != simdjson::SUCCESS) {
    failure = fmt::format("invalid JSON: {}", simdjson::error_message(code));
  } else if (simdjson::dom::object object; root.get_object().get(object) != simdjson::SUCCESS) {
    failure = "the body is not a JSON object";
  } else if (Decoder decoder(&out, reader.Read ? &reader : nullptr);
             !decoder.DecodeObject(object, table, out, *out.GetReflection())) {
    failure = decoder.ErrorText();
    tooManyElements = decoder.TooManyElements();
  }
  if (failure.empty()) return {};
  out.Clear();
  std::string text = fmt::format("decode {}: {}", descriptor.full_name(), failure);
  if (tooManyElements) return Error::Wrapping(std::move(text), {ErrTooManyElements});
  return Error::New(std::move(text));
}

}  // namespace plo::proto
