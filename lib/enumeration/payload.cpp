/*
 * Builds the list of values of an enumeration message from a description of its fields and a
 * retriever that fetches each field's raw value. Each field goes by its type to one of three
 * handlers: primitive fields check the native kind and fall back to the text parsers, enum fields
 * take a ubyte or decimal text, and booleans or antivalents fields pack their sub-fields into one
 * byte through Bitfield. Failures do not stop the list: each failed field leaves a null in its
 * slot and adds its error to a joined error. CheckFieldType validates a field description alone,
 * without retrieving any value.
 */
#include "lib/enumeration/payload.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "lib/enumeration/parsers.h"
#include "lib/logging/log.h"

namespace plo::enumeration {

namespace {

using amqp::Kind;
using amqp::Value;

constexpr std::string_view kEnumType = "enum";
constexpr std::string_view kBooleansType = "booleans";
constexpr std::string_view kAntivalentsType = "antivalents";
constexpr std::string_view kBooleanSubfieldType = "boolean";
constexpr std::string_view kAntivalentSubfieldType = "antivalent";
constexpr std::string_view kNullType = "null";
constexpr std::array<std::string_view, 3> kDecimalTypes = {"decimal32", "decimal64", "decimal128"};

// Bits of the packed byte.
constexpr int kBooleansLength = 8;
constexpr int kAntivalentsLength = 4;
// An antivalent value occupies two bits: 0 to 3.
constexpr int64_t kAntivalentMax = 3;
constexpr int kAntivalentWidth = 2;
constexpr int kEnumBits = 8;
constexpr int kBitfieldTextBits = 8;

const Error ErrNoParseFunction =
    Error::New("there currently exists no function to parse this type");

// The native kind a primitive field type accepts unchanged.
struct AcceptedKind {
  std::string_view type;
  Kind kind;
};
// map has no row because AcceptedKindOf checks it first; null and the decimal types are absent
// because AssertPrimitiveType handles them before this table.
constexpr std::array<AcceptedKind, 19> kAcceptedKinds = {{
    {"boolean", Kind::Boolean}, {"ubyte", Kind::UByte},   {"ushort", Kind::UShort},
    {"uint", Kind::UInt},       {"ulong", Kind::ULong},   {"byte", Kind::Byte},
    {"short", Kind::Short},     {"int", Kind::Int},       {"long", Kind::Long},
    {"float", Kind::Float},     {"double", Kind::Double}, {"timestamp", Kind::Long},
    {"char", Kind::Int},        {"uuid", Kind::Uuid},     {"binary", Kind::Binary},
    {"string", Kind::String},   {"symbol", Kind::String}, {"list", Kind::List},
    {"array", Kind::List},
}};

// Names of the native kinds in assertion errors, in the order of amqp::Kind.
constexpr std::array<std::string_view, std::variant_size_v<Value::Variant>> kNativeKindNames = {
    "nil",   "bool",    "uint8",   "uint16", "uint32", "uint64", "int8", "int16", "int32",
    "int64", "float32", "float64", "string", "binary", "uuid",   "list", "map",
};

std::string_view NativeKindName(Kind kind) {
  // at throws std::out_of_range for an index beyond the table, so the table must list every
  // alternative of Value::Variant in order.
  return kNativeKindNames.at(static_cast<size_t>(kind));
}

std::optional<Kind> AcceptedKindOf(std::string_view type) {
  if (type == "map") return Kind::Map;
  for (const auto& row : kAcceptedKinds) {
    if (row.type == type) return row.kind;
  }
  return std::nullopt;
}

Error UnknownTypeError(const Field& field) {
  return Error::New(fmt::format("field '{}' has an unknown AMQP type: {}", field.Name, field.Type));
}

Result<Value> AssertOrErr(const Value& value, const Field& field, Kind expected) {
  // A null value passes any expected kind unchanged.
  if (value.IsNull() || value.GetKind() == expected) return value;
  return Fail(Error::New(fmt::format("field '{}' with AMQP type {}: value {} of type {} is not {}",
                                     field.Name, field.Type, value, NativeKindName(value.GetKind()),
                                     NativeKindName(expected))));
}

Result<Value> AssertPrimitiveType(const Value& value, const Field& field) {
  // A field typed "null" yields null whatever value was retrieved.
  if (field.Type == kNullType) return Value();
  if (std::find(kDecimalTypes.begin(), kDecimalTypes.end(), field.Type) != kDecimalTypes.end()) {
    log::Error(
        "AMQP type '{}' in field '{}' is currently unsupported, returning value {} without casting",
        field.Type, field.Name, value);
    // Decimal values pass unchecked, so their kind is never asserted.
    return value;
  }
  if (auto kind = AcceptedKindOf(field.Type)) return AssertOrErr(value, field, *kind);
  return Fail(UnknownTypeError(field));
}

Result<Value> ParseStringWithAmqpType(const std::string& text, const Field& field) {
  TextParser parse = FindParser(field.Type);
  // A type with no parser, such as "null" or an unknown name, gives the unknown-type error.
  if (parse == nullptr) return Fail(UnknownTypeError(field));
  return parse(text, field.Type);
}

Result<Value> HandlePrimitiveType(const Field& field, const ValueRetriever& retriever) {
  auto value = retriever(field);
  if (!value) {
    return Fail(
        Errorf(value.error(), "error retrieving measurement '{}': {}", field.Name, value.error()));
  }
  // A null value skips verification and stays null.
  if (value->IsNull()) return Value();
  auto verified = VerifyType(*value, field);
  if (!verified) {
    return Fail(
        Errorf(verified.error(), "error parsing type for '{}': {}", field.Name, verified.error()));
  }
  return verified;
}

Result<Value> HandleEnum(const Field& field, const ValueRetriever& retriever) {
  auto value = retriever(field);
  if (!value) {
    return Fail(
        Errorf(value.error(), "error retrieving measurement '{}': {}", field.Name, value.error()));
  }
  // A ubyte passes unchanged; decimal text must fit 8 bits, so "256" is ErrRange.
  if (value->IsNull() || value->Is<uint8_t>()) return value;
  if (const auto* text = value->GetIf<std::string>()) {
    auto parsed = ParseUnsignedDecimal(*text, kEnumBits);
    if (!parsed) {
      return Fail(
          Errorf(parsed.error(), "error parsing type for '{}': {}", field.Name, parsed.error()));
    }
    // Travels as a ulong, not as a ubyte.
    return Value(*parsed);
  }
  // Other kinds, such as a ushort, get the bare ErrNoParseFunction without the field name.
  return Fail(ErrNoParseFunction);
}

// A "booleans" or "antivalents" field with the number of positions of its byte.
class Bitfield {
 public:
  // field_ is a reference, so the Field must outlive this Bitfield; length_ is 4 for antivalents
  // and 8 otherwise.
  explicit Bitfield(const Field& field) : field_(field), length_(GetFieldLength(field)) {}

  Error Validate() const {
    if (Error err = ValidateFieldType()) return err;
    return ValidateFieldCount();
  }

  // Validate, and every sub-field of the type the field packs.
  Error ValidateWithSubfields() const {
    // Unlike Validate, also checks every sub-field's type without retrieving any value.
    if (Error err = Validate()) return err;
    for (const Field& subfield : field_.Fields) {
      if (Error err = ValidateSubfieldType(subfield)) return err;
    }
    return {};
  }

  // The packed ubyte, or null when a sub-field has no value.
  Result<Value> ProcessFields(const ValueRetriever& retriever) const {
    // Bits start clear, so positions past the last sub-field stay zero.
    unsigned byte = 0;
    for (size_t i = 0; i < field_.Fields.size(); ++i) {
      const Field& subfield = field_.Fields[i];
      // The first sub-field takes the highest position: 7 for booleans, 3 for antivalents.
      const int position = length_ - 1 - static_cast<int>(i);
      // Checked here because CalculateBitfield calls Validate, which does not look at sub-fields.
      if (Error err = ValidateSubfieldType(subfield)) return Fail(err);
      auto value = retriever(subfield);
      if (!value) {
        return Fail(Errorf(value.error(), "error retrieving value for {}: {}", subfield.Name,
                           value.error()));
      }
      // One null sub-field makes the whole byte null, and later sub-fields are not retrieved.
      if (value->IsNull()) return Value();
      if (Error err = ProcessValue(*value, position, subfield, byte)) return Fail(err);
    }
    // Booleans true, false, true give bits 7 and 5, i.e. 160; antivalents 3 then 1 give 3<<6 |
    // 1<<4 = 208.
    return Value(static_cast<uint8_t>(byte));
  }

 private:
  static int GetFieldLength(const Field& field) {
    return field.Type == kAntivalentsType ? kAntivalentsLength : kBooleansLength;
  }

  Error ValidateFieldType() const {
    if (field_.Type == kBooleansType || field_.Type == kAntivalentsType) return {};
    return Error::New(fmt::format(
        "only booleans or antivalents can be compressed to a bitfield, not {}", field_.Type));
  }

  Error ValidateFieldCount() const {
    // Fewer sub-fields than positions are allowed; more are rejected.
    if (field_.Fields.size() <= static_cast<size_t>(length_)) return {};
    return Error::New(fmt::format("too many fields; {} field with length {} will not fit in uint8",
                                  field_.Type, field_.Fields.size()));
  }

  Error ValidateSubfieldType(const Field& subfield) const {
    if (field_.Type == kBooleansType && subfield.Type != kBooleanSubfieldType) {
      return Error::New(fmt::format(
          "booleans can only contain boolean type fields, not {} type fields", subfield.Type));
    }
    if (field_.Type == kAntivalentsType && subfield.Type != kAntivalentSubfieldType) {
      return Error::New(
          fmt::format("antivalents can only contain antivalent type fields, not {} type fields",
                      subfield.Type));
    }
    return {};
  }

  // Every value of an "antivalents" field is a two-bit number (a boolean counts as 1 or 0); every
  // value of a "booleans" field is one bit. A value that does not fit its position is an error
  // for the field, so that it can never change a neighbouring sub-field.
  Error ProcessValue(const Value& value, int position, const Field& subfield,
                     unsigned& byte) const {
    if (const auto* flag = value.GetIf<bool>()) return PlaceNumber(*flag ? 1 : 0, position, byte);
    // A ubyte above 3 for antivalents, or above 1 for booleans, is rejected by PlaceNumber.
    if (const auto* number = value.GetIf<uint8_t>()) return PlaceNumber(*number, position, byte);
    if (const auto* text = value.GetIf<std::string>()) {
      return ProcessStringValue(*text, position, subfield, byte);
    }
    return ErrNoParseFunction;
  }

  // The boolean forms read as 1 and 0; any other text must be a decimal number.
  Error ProcessStringValue(const std::string& text, int position, const Field& subfield,
                           unsigned& byte) const {
    // Boolean forms come first, so "1" and "T" read as 1 before any number parse.
    if (auto flag = BooleanForm(text)) return PlaceNumber(*flag ? 1 : 0, position, byte);
    // Text is read as a signed 8-bit number, so "200" is a range error and "-1" is refused on the
    // next line.
    auto number = ParseSignedDecimal(text, kBitfieldTextBits);
    if (!number) {
      return Errorf(number.error(), "error parsing type for '{}': {}", subfield.Name,
                    number.error());
    }
    if (*number < 0) return Error::New(fmt::format("value {} is out of range for uint8", *number));
    return PlaceNumber(static_cast<int64_t>(*number), position, byte);
  }

  Error PlaceNumber(int64_t number, int position, unsigned& byte) const {
    if (field_.Type == kAntivalentsType) {
      // The range check keeps a value from spilling into the neighbouring two-bit slot.
      if (number > kAntivalentMax) {
        return Error::New(fmt::format("value {} is out of range for antivalent", number));
      }
      Set2BitValue(static_cast<unsigned>(number), position, byte);
      return {};
    }
    if (number > 1) return Error::New(fmt::format("value {} is out of range for boolean", number));
    SetBitIfTrue(number == 1, position, byte);
    return {};
  }

  static void SetBitIfTrue(bool flag, int position, unsigned& byte) {
    // False leaves the bit as zero, because the byte starts cleared.
    if (flag) byte |= 1U << position;
  }

  static void Set2BitValue(unsigned value, int position, unsigned& byte) {
    // Position 3 shifts by 6, so with value at most 3 the result stays inside the byte.
    byte |= value << (kAntivalentWidth * position);
  }

  const Field& field_;
  int length_;
};

}  // namespace

ValueRetriever RetrieveValueByFieldName(Lookup lookup) {
  // The lookup is moved into the lambda, so the retriever owns its copy.
  return [lookup = std::move(lookup)](const Field& field) { return lookup(field.Name); };
}

EnumerationList MakeEnumerationList(const Lookup& lookup, const EnumerationV1& enumeration) {
  return MakeEnumerationListWithRetriever(RetrieveValueByFieldName(lookup), enumeration);
}

EnumerationList MakeEnumerationListWithRetriever(const ValueRetriever& retriever,
                                                 const EnumerationV1& enumeration) {
  EnumerationList list;
  list.Values.reserve(enumeration.Fields.size());
  std::vector<Error> errors;
  for (const Field& field : enumeration.Fields) {
    // Starts as null, so every field yields exactly one slot.
    Result<Value> element = Value();
    if (field.HasPrimitiveType()) {
      element = HandlePrimitiveType(field, retriever);
      if (!element)
        element =
            Fail(Errorf(element.error(), "error handling primitive type: {}", element.error()));
    } else if (field.Type == kEnumType) {
      element = HandleEnum(field, retriever);
      if (!element)
        element = Fail(Errorf(element.error(), "error handling enum type: {}", element.error()));
    } else if (field.Type == kBooleansType || field.Type == kAntivalentsType) {
      element = CalculateBitfield(field, retriever);
      if (!element) {
        element = Fail(Errorf(element.error(), "error during value conversion of {} field: {}",
                              field.Type, element.error()));
      }
    } else {
      element = Fail(CheckFieldType(field));
    }
    if (element) {
      list.Values.push_back(std::move(*element));
    } else {
      errors.push_back(element.error());
      // A null placeholder keeps each value at the index of its field.
      list.Values.emplace_back();
    }
  }
  // All failures are reported together rather than only the first.
  list.Error = Error::Join(std::move(errors));
  return list;
}

size_t CountEnumeratedValues(const amqp::List& values) {
  // Counts the slots that hold a value; nulls from failures or missing values are excluded.
  return static_cast<size_t>(
      std::count_if(values.begin(), values.end(), [](const Value& v) { return !v.IsNull(); }));
}

Result<Value> VerifyType(const Value& value, const Field& field) {
  auto asserted = AssertPrimitiveType(value, field);
  // A value already of the accepted kind, or a null, is returned without parsing.
  if (asserted) return asserted;
  log::WithError(asserted.error())
      .Debug("failed to assert type for field {}. attempting to parse instead.", field);
  // Only text can be parsed into the field's type; any other mismatched kind is
  // ErrNoParseFunction.
  if (const auto* text = value.GetIf<std::string>()) return ParseStringWithAmqpType(*text, field);
  return Fail(ErrNoParseFunction);
}

Error CheckFieldType(const Field& field) {
  if (field.HasPrimitiveType()) {
    // Decimal types are reported as an error here, while AssertPrimitiveType only logs them and
    // keeps the value.
    if (std::find(kDecimalTypes.begin(), kDecimalTypes.end(), field.Type) != kDecimalTypes.end()) {
      return Error::New(fmt::format(
          "AMQP type '{}' in field '{}' is currently unsupported: values are sent without casting",
          field.Type, field.Name));
    }
    if (field.Type == kNullType || AcceptedKindOf(field.Type)) return {};
    return UnknownTypeError(field);
  }
  if (field.Type == kEnumType) return {};
  if (field.Type == kBooleansType || field.Type == kAntivalentsType) {
    // Checks type, count and sub-field types without retrieving values.
    return Bitfield(field).ValidateWithSubfields();
  }
  return Error::New(fmt::format("unsupported field type {}", field.Type));
}

Result<Value> CalculateBitfield(const Field& field, const ValueRetriever& retriever) {
  const Bitfield bitfield(field);
  // Type and count are checked up front; sub-field types are checked one by one in ProcessFields.
  if (Error err = bitfield.Validate()) return Fail(err);
  return bitfield.ProcessFields(retriever);
}

}  // namespace plo::enumeration
