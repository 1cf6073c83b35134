// Enumeration files: YAML documents that fix the layout of one kind of shore message (which values
// it carries, in which order, and with which AMQP type each value is sent). This unit holds the
// records, the strict YAML decoding and the validation of one file.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/enumeration/config.h"

namespace plo::enumeration {

// Free-form metadata: each value is kept as its YAML text (it is carried, never interpreted).
using Metadata = std::map<std::string, std::string>;

struct EnumValue {
  std::string Name;
  int64_t Value = 0;
};

struct Field {
  // The name under which the value is looked up (channel, counter or configuration item name).
  std::string Name{};
  // One of the 24 AMQP primitive type names, "enum", "booleans" or "antivalents".
  std::string Type{};
  std::string Description{};
  // Sub-fields of a "booleans" or "antivalents" field.
  std::vector<Field> Fields{};
  // Documents the values of an "enum" field; not used for conversion.
  std::vector<EnumValue> Enum{};
  enumeration::Metadata Metadata{};
  // Where the field begins in its file, counted from 1; 0 when it was not read from a file.
  int Line = 0;

  // True when type is one of the 24 AMQP primitive type names.
  bool HasPrimitiveType() const;
};

struct Header {
  // Names the file everywhere else; every payload carries it.
  std::string Identifier;
  std::string RollingStock;
  std::string Version;
};

struct EnumerationV1 {
  std::string Version;
  enumeration::Header Header;
  enumeration::Metadata Metadata;
  // The values of the message, in payload order.
  std::vector<Field> Fields;
};

// Shared sentinels; compare with Is().
extern const Error ErrEnumerationReadFailed;
extern const Error ErrNoEnumerationFilesFound;

// Reads the whole stream and decodes one document strictly: a key the schema does not know, at
// any level, or a key given twice in one mapping fails the decoding. YAML 1.1 forms are read
// too: merge keys ("<<: *anchor") in the records' mappings, binary integers and underscores
// between digits. An empty document decodes to the empty record (which Validate then rejects).
// The stream and the document are bounded as lib/yaml/yaml.h says.
Result<EnumerationV1> Parse(std::istream& stream);

// The first validation failure, or success. Fields are not validated.
Error Validate(const EnumerationV1& enumeration);

// The field with all its members in a default text form, {name type description [sub-fields]
// [enum values] map[metadata]}, for log lines.
std::string ToString(const Field& field);

}  // namespace plo::enumeration

template <>
struct fmt::formatter<plo::enumeration::Field> : fmt::formatter<std::string_view> {
  auto format(const plo::enumeration::Field& field, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(plo::enumeration::ToString(field), ctx);
  }
};
