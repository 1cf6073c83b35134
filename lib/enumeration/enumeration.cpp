/*
 * Reads one enumeration YAML file and decodes it into an EnumerationV1 record, then checks the
 * record with Validate. Parse reads the document text, loads it into a yaml-cpp node, and walks it
 * with DecodeMapping. For each mapping, DecodeMapping gets the entries with YAML merge keys
 * applied and hands each entry to the decoder of its known key. Unknown keys, repeated keys and
 * values of the wrong kind are errors naming the line. Metadata is the exception: its values are
 * kept as dumped YAML text. Parse does not check the version or header fields, so Validate must be
 * called after it.
 */
#include "lib/enumeration/enumeration.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <string_view>
#include <utility>

#include "lib/yaml/yaml.h"

namespace plo::enumeration {

const Error ErrEnumerationReadFailed = Error::New("failed to read enumeration files");
const Error ErrNoEnumerationFilesFound = Error::New("no valid enumeration files were found");

namespace {

// Validate compares the version text exactly, so "1.0" or "1.0.0 " is rejected.
constexpr std::string_view kSupportedVersion = "1.0.0";

// The AMQP primitive type names a field may carry, matched exactly.
constexpr std::array<std::string_view, 24> kAmqp10PrimitiveTypes = {
    "null",      "boolean", "ubyte",  "ushort", "uint",      "ulong",     "byte",       "short",
    "int",       "long",    "float",  "double", "decimal32", "decimal64", "decimal128", "char",
    "timestamp", "uuid",    "binary", "string", "symbol",    "list",      "map",        "array",
};

// yaml-cpp's tag of a plain scalar (no tag given, type left to the reader).
constexpr std::string_view kNonSpecificTag = "?";
// A scalar explicitly tagged as an integer is accepted as well as an untagged one.
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";

// yaml-cpp leaves merge keys to the reader: a plain "<<" key (or one tagged as a merge).
constexpr std::string_view kMergeKey = "<<";
// A "<<" key carrying this explicit tag is also treated as a merge.
constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";
// Bounds merges of merges (an alias may even point back at its own mapping).
constexpr int kMaxMergeDepth = 16;

// Integer prefixes besides plain decimal: hexadecimal (YAML 1.1 and 1.2), octal (1.2) and
// binary (1.1). A leading zero alone keeps its 1.2 meaning: 010 is ten.
struct IntPrefix {
  std::string_view prefix;
  int base;
};
// Matched case-sensitively after the sign, so "0X10" is not hexadecimal and then fails as a
// decimal.
constexpr std::array<IntPrefix, 3> kIntPrefixes = {{{"0x", 16}, {"0o", 8}, {"0b", 2}}};
constexpr int kDecimalBase = 10;
// YAML 1.1 lets underscores group the digits (1_000, 0b1010_0101); they carry no value.
constexpr char kDigitSeparator = '_';

// yaml-cpp counts lines from 0; the messages count from 1.
int Line(const YAML::Node& node) { return node.Mark().line + 1; }

Error DecodeError(const YAML::Node& node, std::string_view text) {
  return Error::New(fmt::format("line {}: {}", Line(node), text));
}

// Every kind other than mapping and sequence, including null, is reported as "scalar".
std::string_view NodeKindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      return "mapping";
    case YAML::NodeType::Sequence:
      return "sequence";
    default:
      return "scalar";
  }
}

// A null node (empty, ~, null) decodes to the empty text; any scalar to its text.
Error DecodeText(const YAML::Node& node, std::string_view key, std::string& out) {
  // A key given with no value, ~ or null therefore yields "" instead of an error.
  if (node.IsNull()) {
    out.clear();
    return {};
  }
  if (!node.IsScalar()) {
    return DecodeError(node,
                       fmt::format("cannot decode a {} into the text {}", NodeKindName(node), key));
  }
  // The scalar text is taken as written, so a number such as 10 becomes the text "10".
  out = node.Scalar();
  return {};
}

// Parses a YAML 1.1/1.2 style integer into an int64_t. A null node gives 0. The scalar must be
// untagged or tagged as an integer. The accepted form is an optional sign, an optional 0x/0o/0b
// prefix, then digits that may contain underscores.
Error DecodeInteger(const YAML::Node& node, std::string_view key, int64_t& out) {
  if (node.IsNull()) {
    out = 0;
    return {};
  }
  const auto invalid = [&] {
    return DecodeError(node,
                       fmt::format("cannot decode {} {} into the integer {}", NodeKindName(node),
                                   node.IsScalar() ? node.Scalar() : "", key));
  };
  if (!node.IsScalar() || (node.Tag() != kNonSpecificTag && node.Tag() != kIntTag))
    return invalid();
  std::string_view text = node.Scalar();
  bool negative = false;
  // Both signs are accepted, but only '-' makes the value negative. A second sign is left in the
  // text and later fails from_chars, which does not accept a sign for unsigned types.
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = kDecimalBase;
  // The prefix is looked for after the sign, so "-0x1F" parses as base 16 with digits "1F", giving
  // -31.
  for (const auto& [prefix, prefixBase] : kIntPrefixes) {
    if (text.starts_with(prefix)) {
      base = prefixBase;
      text.remove_prefix(prefix.size());
      break;
    }
  }
  // A digit must come first in a decimal number: "_1" is a text, not an integer.
  if (base == kDecimalBase && text.starts_with(kDigitSeparator)) return invalid();
  // The underscores are removed from a copy, so "1_000" gives 1000 and "0b1010_0101" gives 165;
  // after a prefix a leading underscore is accepted as well.
  std::string digits(text);
  std::erase(digits, kDigitSeparator);
  uint64_t magnitude = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // An empty digit string (for example "0x" alone), a value above 2^64-1, or any leftover
  // character makes the scalar invalid.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return invalid();
  }
  // The limit is INT64_MAX for positive values and 2^63 for negative ones, so
  // "-9223372036854775808" is accepted and "9223372036854775808" is not.
  const auto limit = static_cast<uint64_t>(INT64_MAX) + (negative ? 1U : 0U);
  if (magnitude > limit) return invalid();
  // Unsigned negation wraps modulo 2^64, and the cast then yields the negative value; a magnitude
  // of 2^63 becomes INT64_MIN, and "-0" becomes 0.
  out = negative ? static_cast<int64_t>(0U - magnitude) : static_cast<int64_t>(magnitude);
  return {};
}

// Rejects a key given twice in any mapping below node (metadata is kept as text, so its
// mappings are not walked by the record decoders).
Error CheckNoDuplicateKeys(const YAML::Node& node) {
  if (node.IsSequence()) {
    for (const auto& item : node) {
      if (Error err = CheckNoDuplicateKeys(item)) return err;
    }
  } else if (node.IsMap()) {
    std::vector<std::string> seen;
    for (const auto& entry : node) {
      // Scalar keys compare by their text, other keys by their dumped YAML; each mapping is
      // searched linearly.
      const std::string key =
          entry.first.IsScalar() ? entry.first.Scalar() : YAML::Dump(entry.first);
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
        return DecodeError(entry.first, fmt::format("mapping key \"{}\" already defined", key));
      }
      seen.push_back(key);
      if (Error err = CheckNoDuplicateKeys(entry.first)) return err;
      if (Error err = CheckNoDuplicateKeys(entry.second)) return err;
    }
  }
  return {};
}

using KeyDecoder = std::function<Error(const YAML::Node&)>;
// One accepted key of a mapping and the decoder that stores its value into the record being built.
struct KnownKey {
  std::string_view key;
  KeyDecoder decode;
};

struct MappingEntry {
  YAML::Node key;
  YAML::Node value;
};

// Only an untagged "<<" or one tagged as a merge counts as a merge; a "<<" with any other tag is
// an ordinary key.
bool IsMergeKey(const YAML::Node& key) {
  return key.Scalar() == kMergeKey && (key.Tag() == kNonSpecificTag || key.Tag() == kMergeTag);
}

// Looks only at entries collected so far; merge entries are never added to that list.
bool HasKey(const std::vector<MappingEntry>& entries, const std::string& key) {
  return std::any_of(entries.begin(), entries.end(),
                     [&key](const MappingEntry& e) { return e.key.Scalar() == key; });
}

// The entries of a mapping with its merge key applied (YAML 1.1: "<<" with one mapping or a list
// of them). A key given in the mapping itself wins over a merged one, and an earlier merged
// mapping over a later one. A key given twice in the mapping itself is an error.
Error MergedEntries(const YAML::Node& node, std::string_view what, int depth,
                    std::vector<MappingEntry>& out) {
  if (!node.IsMap()) {
    return DecodeError(node, fmt::format("cannot decode a {} into {}", NodeKindName(node), what));
  }
  std::vector<YAML::Node> merged;
  bool mergeSeen = false;
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) {
      return DecodeError(entry.first, fmt::format("a key of {} must be a text", what));
    }
    const std::string& key = entry.first.Scalar();
    // While the own entries are read, out holds only own keys, so this catches an own key given
    // twice and a second "<<".
    if (HasKey(out, key) || (mergeSeen && IsMergeKey(entry.first))) {
      return DecodeError(entry.first, fmt::format("mapping key \"{}\" already defined", key));
    }
    if (!IsMergeKey(entry.first)) {
      out.push_back({entry.first, entry.second});
      continue;
    }
    mergeSeen = true;
    if (entry.second.IsSequence()) {
      // A sequence value merges several mappings in the order listed, which gives earlier ones
      // precedence.
      for (const auto& item : entry.second) merged.push_back(item);
    } else {
      merged.push_back(entry.second);
    }
  }
  for (const YAML::Node& source : merged) {
    // The check is per source at every level, so an alias pointing back at its own mapping fails
    // here after 16 levels instead of recursing without end.
    if (depth >= kMaxMergeDepth) return DecodeError(source, "merge keys nested too deeply");
    if (!source.IsMap()) {
      return DecodeError(source,
                         fmt::format("cannot merge a {} into {}", NodeKindName(source), what));
    }
    std::vector<MappingEntry> inherited;
    // Each source is expanded on its own with its own merges, so a key repeated inside the source
    // is also an error.
    if (Error err = MergedEntries(source, what, depth + 1, inherited)) return err;
    for (MappingEntry& entry : inherited) {
      if (!HasKey(out, entry.key.Scalar())) out.push_back(std::move(entry));
    }
  }
  return {};
}

// Decodes a mapping whose keys must all be known and given at most once (merge keys applied).
// A null node leaves the record empty.
Error DecodeMapping(const YAML::Node& node, std::string_view what,
                    std::initializer_list<KnownKey> known) {
  // The record keeps whatever values it already holds.
  if (node.IsNull()) return {};
  std::vector<MappingEntry> entries;
  if (Error err = MergedEntries(node, what, 0, entries)) return err;
  // Own entries come first in document order, then merged ones; repeats were rejected above, so
  // each decoder runs at most once.
  for (const MappingEntry& entry : entries) {
    const std::string& key = entry.key.Scalar();
    const auto* match = std::find_if(known.begin(), known.end(),
                                     [&key](const KnownKey& k) { return k.key == key; });
    if (match == known.end()) {
      return DecodeError(entry.key, fmt::format("field {} not found in {}", key, what));
    }
    // The first failing value stops decoding, and the record stays partly filled.
    if (Error err = match->decode(entry.value)) return err;
  }
  return {};
}

template <typename T>
Error DecodeSequence(const YAML::Node& node, std::string_view key,
                     const std::function<Error(const YAML::Node&, T&)>& decodeItem,
                     std::vector<T>& out) {
  // out is cleared first, so a null node gives an empty list and a failure never keeps entries
  // from an earlier decode.
  out.clear();
  if (node.IsNull()) return {};
  if (!node.IsSequence()) {
    return DecodeError(node,
                       fmt::format("cannot decode a {} into the list {}", NodeKindName(node), key));
  }
  for (const auto& item : node) {
    T decoded;
    if (Error err = decodeItem(item, decoded)) return err;
    out.push_back(std::move(decoded));
  }
  return {};
}

// Metadata keeps any YAML value: each value is stored as its dumped YAML text. Nested structure is
// kept only as text, and merge keys are not applied, so "<<" is stored like any other key.
Error DecodeMetadata(const YAML::Node& node, Metadata& out) {
  out.clear();
  if (node.IsNull()) return {};
  if (!node.IsMap()) {
    return DecodeError(node, fmt::format("cannot decode a {} into metadata", NodeKindName(node)));
  }
  // Duplicates are checked over the whole subtree here, because nothing else walks these values
  // later.
  if (Error err = CheckNoDuplicateKeys(node)) return err;
  for (const auto& entry : node) {
    if (!entry.first.IsScalar())
      return DecodeError(entry.first, "a key of metadata must be a text");
    out[entry.first.Scalar()] = YAML::Dump(entry.second);
  }
  return {};
}

Error DecodeEnumValue(const YAML::Node& node, EnumValue& out) {
  return DecodeMapping(
      node, "EnumValue",
      {{"name", [&](const YAML::Node& n) { return DecodeText(n, "name", out.Name); }},
       {"value", [&](const YAML::Node& n) { return DecodeInteger(n, "value", out.Value); }}});
}

Error DecodeField(const YAML::Node& node, Field& out) {
  // The line is taken from the field node before decoding, so it is set even when decoding fails.
  out.Line = Line(node);
  return DecodeMapping(
      node, "Field",
      {{"name", [&](const YAML::Node& n) { return DecodeText(n, "name", out.Name); }},
       {"type", [&](const YAML::Node& n) { return DecodeText(n, "type", out.Type); }},
       {"description",
        [&](const YAML::Node& n) { return DecodeText(n, "description", out.Description); }},
       {"fields",
        [&](const YAML::Node& n) {
          // Nested fields use the same decoder, so they may nest to any depth and each records its
          // own line.
          return DecodeSequence<Field>(n, "fields", DecodeField, out.Fields);
        }},
       {"enum",
        [&](const YAML::Node& n) {
          return DecodeSequence<EnumValue>(n, "enum", DecodeEnumValue, out.Enum);
        }},
       {"metadata", [&](const YAML::Node& n) { return DecodeMetadata(n, out.Metadata); }}});
}

Error DecodeHeader(const YAML::Node& node, Header& out) {
  return DecodeMapping(
      node, "Header",
      {{"identifier",
        [&](const YAML::Node& n) { return DecodeText(n, "identifier", out.Identifier); }},
       {"rollingstock",
        [&](const YAML::Node& n) { return DecodeText(n, "rollingstock", out.RollingStock); }},
       {"version", [&](const YAML::Node& n) { return DecodeText(n, "version", out.Version); }}});
}

Error DecodeEnumeration(const YAML::Node& node, EnumerationV1& out) {
  return DecodeMapping(
      node, "EnumerationV1",
      {{"version", [&](const YAML::Node& n) { return DecodeText(n, "version", out.Version); }},
       {"header", [&](const YAML::Node& n) { return DecodeHeader(n, out.Header); }},
       {"metadata", [&](const YAML::Node& n) { return DecodeMetadata(n, out.Metadata); }},
       {"fields", [&](const YAML::Node& n) {
          // The top-level record accepts only these four keys; anything else in the file is an
          // error.
          return DecodeSequence<Field>(n, "fields", DecodeField, out.Fields);
        }}});
}

}  // namespace

// Exact, case-sensitive match against the 24 names, so "UInt" or "string " is not primitive.
bool Field::HasPrimitiveType() const {
  return std::find(kAmqp10PrimitiveTypes.begin(), kAmqp10PrimitiveTypes.end(), Type) !=
         kAmqp10PrimitiveTypes.end();
}

// Renders the field as {name type description [sub-fields] [enum values] map[key:value ...]},
// where doubled braces in the format give literal braces. A field named a of type uint with no
// description and nothing else gives "{a uint  [] [] map[]}", and an enum value gives "{OFF 0}".
std::string ToString(const Field& field) {
  std::vector<std::string> subFields;
  for (const Field& sub : field.Fields) subFields.push_back(ToString(sub));
  std::vector<std::string> enumValues;
  for (const EnumValue& value : field.Enum) {
    enumValues.push_back(fmt::format("{{{} {}}}", value.Name, value.Value));
  }
  std::vector<std::string> metadata;
  for (const auto& [key, value] : field.Metadata)
    metadata.push_back(fmt::format("{}:{}", key, value));
  return fmt::format("{{{} {} {} [{}] [{}] map[{}]}}", field.Name, field.Type, field.Description,
                     fmt::join(subFields, " "), fmt::join(enumValues, " "),
                     fmt::join(metadata, " "));
}

// Reading, loading and decoding each stop at their first failure; the decoded record has not been
// validated yet.
Result<EnumerationV1> Parse(std::istream& stream) {
  auto text = yaml::ReadDocument(stream);
  if (!text) {
    return Fail(Errorf(text.error(), "failed to read the enumeration file: {}", text.error()));
  }
  auto root = yaml::Load(*text);
  if (!root) return Fail(root.error());
  EnumerationV1 enumeration;
  // Walking the nodes can raise yaml-cpp exceptions, which are turned into an Error here instead
  // of escaping Parse.
  try {
    if (Error err = DecodeEnumeration(*root, enumeration)) return Fail(err);
  } catch (const YAML::Exception& e) {
    // The message already carries line and column.
    return Fail(Error::New(e.what()));
  }
  return enumeration;
}

// Checks run in a fixed order, and only the first failure is reported.
Error Validate(const EnumerationV1& enumeration) {
  if (enumeration.Version != kSupportedVersion) {
    return Error::New("validation failure, only version 1.0.0 is supported");
  }
  if (enumeration.Header.Identifier.empty()) {
    return Error::New("validation failure, identifier missing");
  }
  if (enumeration.Header.RollingStock.empty()) {
    return Error::New("validation failure, rollingstock missing");
  }
  if (enumeration.Header.Version.empty()) {
    return Error::New("validation failure, version metadata missing");
  }
  return {};
}

}  // namespace plo::enumeration
