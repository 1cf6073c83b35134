/*
 * Exercises Parse and Validate from enumeration.h, and Field's HasPrimitiveType and fmt text form.
 * Every text goes through ParseText, so each case takes the same stream path that files take.
 * Parse cases check that every member is decoded, that scalars are kept as text, and how null and
 * empty input decode. They also cover YAML 1.1 integers, merge keys, and a table of rejections
 * matched by a message fragment. Validate cases check that only the first failure, in a fixed
 * order, is reported.
 */
#include "lib/enumeration/enumeration.h"

#include <gtest/gtest.h>

#include <sstream>

#include "lib/base/testing/error_matchers.h"

namespace plo::enumeration {
namespace {

// Covers every level of the record: the header, free-form metadata holding a nested flow mapping
// with a null, a field with metadata, an enum whose values are decimal, hexadecimal and negative,
// and a booleans field with two sub-fields. The booleans field has no name, and Validate still
// accepts the file because fields are not validated.
constexpr std::string_view kValidFile = R"(version: 1.0.0
header:
  identifier: dorn_measurements
  rollingstock: dorn
  version: 2.1.0
metadata:
  owner: shore
  nested: {a: [1, 2], b: ~}
fields:
  - name: speed
    type: double
    description: speed over ground
    metadata:
      unit: km/h
  - name: mode
    type: enum
    enum:
      - name: off
        value: 0
      - name: on
        value: 0x10
      - name: minus
        value: -3
  - type: booleans
    fields:
      - name: door_left
        type: boolean
      - name: door_right
        type: boolean
)";

// The text is copied into a std::string because istringstream is built from one; the stream lives
// only for the Parse call, and the returned record owns its own strings.
Result<EnumerationV1> ParseText(std::string_view text) {
  std::istringstream stream{std::string(text)};
  return Parse(stream);
}

TEST(ParseTest, DecodesEveryMember) {
  auto parsed = ParseText(kValidFile);
  ASSERT_OK(parsed);
  EXPECT_EQ(parsed->Version, "1.0.0");
  EXPECT_EQ(parsed->Header.Identifier, "dorn_measurements");
  EXPECT_EQ(parsed->Header.RollingStock, "dorn");
  EXPECT_EQ(parsed->Header.Version, "2.1.0");
  EXPECT_EQ(parsed->Metadata.at("owner"), "shore");
  // The nested value is kept as its YAML text; only its presence is checked here, not the exact
  // text it is stored as.
  EXPECT_TRUE(parsed->Metadata.contains("nested"));
  ASSERT_EQ(parsed->Fields.size(), 3U);
  EXPECT_EQ(parsed->Fields[0].Name, "speed");
  EXPECT_EQ(parsed->Fields[0].Type, "double");
  EXPECT_EQ(parsed->Fields[0].Description, "speed over ground");
  EXPECT_EQ(parsed->Fields[0].Metadata.at("unit"), "km/h");
  ASSERT_EQ(parsed->Fields[1].Enum.size(), 3U);
  EXPECT_EQ(parsed->Fields[1].Enum[1].Name, "on");
  // 0x10 is read as hexadecimal, so the value is 16.
  EXPECT_EQ(parsed->Fields[1].Enum[1].Value, 16);
  EXPECT_EQ(parsed->Fields[1].Enum[2].Value, -3);
  // A field with no name key keeps the empty default rather than failing.
  EXPECT_EQ(parsed->Fields[2].Name, "");
  ASSERT_EQ(parsed->Fields[2].Fields.size(), 2U);
  EXPECT_EQ(parsed->Fields[2].Fields[1].Name, "door_right");
  EXPECT_OK(Validate(*parsed));
}

TEST(ParseTest, ScalarsOfAnyTypeAreTextsAndNullIsEmpty) {
  // Integer, boolean and null scalars land in text members as written: 12 stays "12", true stays
  // "true", 1.0 stays "1.0", and ~ gives the empty text.
  auto parsed =
      ParseText("version: 1.0\nheader: {identifier: 12, rollingstock: true, version: ~}\n");
  ASSERT_OK(parsed);
  EXPECT_EQ(parsed->Version, "1.0");
  EXPECT_EQ(parsed->Header.Identifier, "12");
  EXPECT_EQ(parsed->Header.RollingStock, "true");
  EXPECT_EQ(parsed->Header.Version, "");
}

TEST(ParseTest, EmptyDocumentAndNullSectionsDecodeToEmptyRecords) {
  auto empty = ParseText("");
  ASSERT_OK(empty);
  EXPECT_EQ(empty->Version, "");
  // "metadata:" and "header:" with nothing after them are null, like "fields: ~", and each one
  // decodes to an empty member instead of an error.
  auto nullFields = ParseText("version: 1.0.0\nfields: ~\nmetadata:\nheader:\n");
  ASSERT_OK(nullFields);
  EXPECT_TRUE(nullFields->Fields.empty());
}

TEST(ParseTest, ReadsYaml11IntegersInEnumValues) {
  struct Case {
    std::string text;
    int64_t want;
  };
  // Worked examples: 0b1010_0101 is binary 10100101, which is 0xA5 or 165. "010" is read as
  // decimal ten, because octal needs the 0o prefix. Doubled underscores ("1__0"), an underscore
  // right after the prefix ("0x_FF") and a sign before a prefix ("+0b11") are all accepted.
  const std::vector<Case> cases = {
      {"0b01", 1},  {"0b1010_0101", 0xA5}, {"1_000", 1000}, {"-1_000", -1000}, {"0x_FF", 255},
      {"0o17", 15}, {"+0b11", 3},          {"010", 10},     {"1__0", 10},
  };
  for (const auto& c : cases) {
    // The braces are doubled because fmt::format reads single braces as placeholders; the text
    // produced is, for example, fields: [{type: enum, enum: [{value: 0b01}]}].
    auto parsed =
        ParseText(fmt::format("fields: [{{type: enum, enum: [{{value: {}}}]}}]\n", c.text));
    ASSERT_OK(parsed) << c.text;
    EXPECT_EQ(parsed->Fields[0].Enum[0].Value, c.want) << c.text;
  }
}

// Merge precedence: a key written in the mapping itself overrides the merged one. When a sequence
// of mappings is merged, the earlier mapping wins for keys that appear in both. The anchors on
// header and in metadata are never merged, and they do not disturb decoding.
TEST(ParseTest, AppliesMergeKeys) {
  auto parsed = ParseText(R"(version: 1.0.0
header: &header
  identifier: dorn_measurements
  rollingstock: dorn
  version: '1'
metadata:
  base: &common {owner: shore}
fields:
  - &door {name: door_left, type: boolean, description: left}
  - <<: *door
    name: door_right
  - <<: [{name: first, type: uint}, {name: second, description: from the second}]
  - type: enum
    enum:
      - &off {name: off, value: 0b0}
      - <<: *off
        value: 1_0
)");
  ASSERT_OK(parsed);
  EXPECT_EQ(parsed->Header.Identifier, "dorn_measurements");
  ASSERT_EQ(parsed->Fields.size(), 4U);
  EXPECT_EQ(parsed->Fields[1].Name, "door_right");  // given in the mapping itself: wins
  EXPECT_EQ(parsed->Fields[1].Type, "boolean");
  EXPECT_EQ(parsed->Fields[1].Description, "left");
  // Both merged mappings set name, so the first one's "first" wins; description appears only in
  // the second mapping, so it still comes through.
  EXPECT_EQ(parsed->Fields[2].Name, "first");  // the earlier merged mapping wins
  EXPECT_EQ(parsed->Fields[2].Type, "uint");
  EXPECT_EQ(parsed->Fields[2].Description, "from the second");
  ASSERT_EQ(parsed->Fields[3].Enum.size(), 2U);
  EXPECT_EQ(parsed->Fields[3].Enum[1].Name, "off");
  // The name comes from the &off anchor, and the local value 1_0 overrides the merged 0b0, giving
  // ten.
  EXPECT_EQ(parsed->Fields[3].Enum[1].Value, 10);
  EXPECT_OK(Validate(*parsed));
}

// errorPart only has to be contained in the message, so line prefixes and wrapping around it may
// vary. Quoting makes '1' a text, so it is rejected as an integer. 9223372036854775808 is one more
// than the int64 maximum. A quoted '<<' is an ordinary key, not a merge. The last case only checks
// that the YAML library's own error is passed through.
TEST(ParseTest, RejectsWhatTheSchemaDoesNotAllow) {
  struct Case {
    std::string name;
    std::string text;
    std::string errorPart;
  };
  const std::vector<Case> cases = {
      {"misspelt fields key", "version: 1.0.0\nfieldz: []\n",
       "field fieldz not found in EnumerationV1"},
      {"unknown header key", "header: {identifier: a, owner: b}\n",
       "field owner not found in Header"},
      {"unknown field key", "fields: [{name: a, unit: b}]\n", "field unit not found in Field"},
      {"unknown sub-field key", "fields: [{type: booleans, fields: [{name: a, kind: boolean}]}]\n",
       "field kind not found in Field"},
      {"unknown enum value key", "fields: [{type: enum, enum: [{name: a, value: 1, x: 2}]}]\n",
       "field x not found in EnumValue"},
      {"duplicate top-level key", "version: 1.0.0\nversion: 1.0.0\n",
       "line 2: mapping key \"version\" already defined"},
      {"duplicate field key", "fields:\n  - name: a\n    name: b\n",
       "mapping key \"name\" already defined"},
      {"duplicate key inside metadata", "metadata:\n  a: {b: 1, b: 2}\n",
       "mapping key \"b\" already defined"},
      {"duplicate metadata key", "metadata:\n  a: 1\n  a: 2\n",
       "mapping key \"a\" already defined"},
      {"mapping for a text", "version: {a: 1}\n", "cannot decode a mapping into the text version"},
      {"sequence for a record", "header: [a]\n", "cannot decode a sequence into Header"},
      {"mapping for the field list", "fields: {a: 1}\n",
       "cannot decode a mapping into the list fields"},
      {"text for an enum value", "fields: [{enum: [{value: one}]}]\n", "into the integer value"},
      {"quoted enum value", "fields: [{enum: [{value: '1'}]}]\n", "into the integer value"},
      {"enum value beyond 64 bits", "fields: [{enum: [{value: 9223372036854775808}]}]\n",
       "into the integer value"},
      {"scalar document", "just text\n", "cannot decode a scalar into EnumerationV1"},
      {"binary digit out of range", "fields: [{enum: [{value: 0b12}]}]\n",
       "into the integer value"},
      {"underscore before the digits", "fields: [{enum: [{value: _1}]}]\n",
       "into the integer value"},
      {"unknown key brought in by a merge", "fields: [{<<: {name: a, unit: b}}]\n",
       "field unit not found in Field"},
      {"merge of a scalar", "fields: [{<<: a}]\n", "cannot merge a scalar into Field"},
      {"merge key given twice", "fields: [{<<: {name: a}, <<: {type: b}}]\n",
       "mapping key \"<<\" already defined"},
      {"quoted merge key is a plain key", "fields: [{'<<': {name: a}}]\n",
       "field << not found in Field"},
      {"sequence key", "? [a]\n: 1\n", "a key of EnumerationV1 must be a text"},
      {"broken YAML", "version: [1.0.0\n", "yaml-cpp"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseText(c.text);
    // ASSERT_FALSE ends the test on the first case that parses, so error() is never called on a
    // success.
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_NE(parsed.error().Message().find(c.errorPart), std::string::npos)
        << c.name << ": " << parsed.error().Message();
  }
}

// valid() builds the smallest record that passes, and each case breaks one member of it. Checks
// run in the order version, identifier, rollingstock, header version. The case that empties both
// Version and Identifier proves that the version is checked first, and "1.0" shows the version
// text must match "1.0.0" exactly.
TEST(ValidateTest, FirstFailureInOrder) {
  const auto valid = [] {
    EnumerationV1 e;
    e.Version = "1.0.0";
    e.Header = {"id", "dorn", "1"};
    return e;
  };
  struct Case {
    std::string name;
    std::function<void(EnumerationV1&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"version 1.0.1", [](EnumerationV1& e) { e.Version = "1.0.1"; },
       "validation failure, only version 1.0.0 is supported"},
      {"version 1.0", [](EnumerationV1& e) { e.Version = "1.0"; },
       "validation failure, only version 1.0.0 is supported"},
      {"version before identifier",
       [](EnumerationV1& e) {
         e.Version = "";
         e.Header.Identifier = "";
       },
       "validation failure, only version 1.0.0 is supported"},
      {"identifier", [](EnumerationV1& e) { e.Header.Identifier = ""; },
       "validation failure, identifier missing"},
      {"rollingstock", [](EnumerationV1& e) { e.Header.RollingStock = ""; },
       "validation failure, rollingstock missing"},
      {"header version", [](EnumerationV1& e) { e.Header.Version = ""; },
       "validation failure, version metadata missing"},
  };
  // The baseline passes with no fields at all, so each failure below comes only from that case's
  // change.
  EXPECT_OK(Validate(valid()));
  for (const auto& c : cases) {
    EnumerationV1 e = valid();
    c.change(e);
    EXPECT_EQ(Validate(e).Message(), c.error) << c.name;
  }
}

// The match is exact and case-sensitive: "Boolean" fails, and the composite types and the empty
// text are not primitive.
TEST(FieldTest, HasPrimitiveTypeMatchesTheTwentyFourNamesExactly) {
  for (std::string_view type :
       {"null",      "boolean",   "ubyte",      "ushort", "uint",      "ulong",
        "byte",      "short",     "int",        "long",   "float",     "double",
        "decimal32", "decimal64", "decimal128", "char",   "timestamp", "uuid",
        "binary",    "string",    "symbol",     "list",   "map",       "array"}) {
    EXPECT_TRUE(Field{.Type = std::string(type)}.HasPrimitiveType()) << type;
  }
  for (std::string_view type : {"Boolean", "enum", "booleans", "antivalents", "antivalent", ""}) {
    EXPECT_FALSE(Field{.Type = std::string(type)}.HasPrimitiveType()) << type;
  }
}

TEST(FieldTest, TextFormNamesEveryMember) {
  Field field{.Name = "a",
              .Type = "booleans",
              .Description = "d",
              .Fields = {Field{.Name = "b", .Type = "boolean"}},
              .Enum = {{"x", 1}},
              .Metadata = {{"k", "v"}}};
  // The empty description leaves two spaces between "boolean" and "[]". The sub-field is printed
  // recursively, with its empty enum list and metadata shown as [] [] map[], and metadata is
  // printed as map[k:v].
  EXPECT_EQ(fmt::format("{}", field), "{a booleans d [{b boolean  [] [] map[]}] [{x 1}] map[k:v]}");
}

}  // namespace
}  // namespace plo::enumeration
