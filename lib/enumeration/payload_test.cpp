/*
 * Tests turning an enumeration file and a name lookup into a payload list. Most cases use one
 * field and compare the list's only element and the joined error text with the expected values.
 * The cases cover primitive types, enums, bitfields and unsupported types. Other tests check that
 * errors are wrapped per field kind, that a failing field still takes its place, which names the
 * retriever is asked for, and the debug logs of VerifyType. CalculateBitfield is also called
 * directly with a field of the wrong type.
 */
#include "lib/enumeration/payload.h"

#include <gtest/gtest.h>

#include <map>

#include "lib/base/testing/error_matchers.h"
#include "lib/logging/testing/capture.h"

namespace plo::enumeration {
namespace {

using amqp::Value;

// A lookup over fixed values; names listed in failing report an error.
Lookup LookupOf(std::map<std::string, Value, std::less<>> values,
                std::vector<std::string> failing = {}) {
  // A name listed in failing fails even when values also holds it, because failing is checked
  // first. A name in neither yields a null Value, which the code under test reads as "no value"
  // rather than as an error.
  return [values = std::move(values),
          failing = std::move(failing)](std::string_view name) -> Result<Value> {
    if (std::find(failing.begin(), failing.end(), name) != failing.end()) {
      return Fail(Error::New("boom"));
    }
    // The std::less<> comparator lets find take the string_view name without building a
    // std::string.
    auto it = values.find(name);
    return it == values.end() ? Value() : it->second;
  };
}

// Only Fields is set, so every other member of the file keeps its default.
EnumerationV1 FileOf(std::vector<Field> fields) {
  EnumerationV1 e;
  e.Fields = std::move(fields);
  return e;
}

// A field with just a name and a type; the bitfield cases use it for sub-fields too.
Field Sub(std::string name, std::string type) {
  return Field{.Name = std::move(name), .Type = std::move(type)};
}

// Every sub-field gets the same subType. The outer field is always named "bits", while the lookups
// go by the sub-field names.
Field Bits(std::string type, std::vector<std::string> names, std::string subType) {
  Field field{.Name = "bits", .Type = std::move(type)};
  for (auto& name : names) field.Fields.push_back(Sub(std::move(name), subType));
  return field;
}

// One single-field case: values feeds the lookup, want is the one expected element, and error is
// the expected joined message.
struct OneFieldCase {
  std::string name;
  Field field;
  std::map<std::string, Value, std::less<>> values;
  Value want;
  std::string error;  // empty for success
};

// ASSERT_EQ returns from this helper, not from the TEST, so a list of the wrong size skips the
// remaining cases in the vector. The error comparison relies on a successful Error having an empty
// message.
void RunOneFieldCases(const std::vector<OneFieldCase>& cases) {
  for (const auto& c : cases) {
    auto list = MakeEnumerationList(LookupOf(c.values), FileOf({c.field}));
    ASSERT_EQ(list.Values.size(), 1U) << c.name;
    EXPECT_EQ(list.Values[0], c.want) << c.name << ": got " << ToString(list.Values[0]);
    EXPECT_EQ(list.Error.Message(), c.error) << c.name;
  }
}

// Text is parsed into the field's exact type, and a typed value passes only when it is already of
// the accepted kind. For example, uint32 7 passes for "uint" but fails for "ulong". "+5" is
// accepted for byte but rejected for ubyte. Decimal types pass their value through untouched.
TEST(MakeEnumerationListTest, PrimitiveTypes) {
  RunOneFieldCases({
      {"null type ignores the value", Sub("a", "null"), {{"a", "5"}}, Value(), ""},
      {"no value", Sub("a", "uint"), {}, Value(), ""},
      {"float text", Sub("a", "float"), {{"a", "12.5"}}, 12.5F, ""},
      {"float text in int",
       Sub("a", "int"),
       {{"a", "12.5"}},
       Value(),
       "error handling primitive type: error parsing type for 'a': failed to parse string '12.5' "
       "as "
       "int32: parsing \"12.5\": invalid syntax"},
      {"float text in string", Sub("a", "string"), {{"a", "12.5"}}, "12.5", ""},
      {"float text in symbol", Sub("a", "symbol"), {{"a", "x"}}, "x", ""},
      {"exponent in double", Sub("a", "double"), {{"a", "1e+06"}}, 1e6, ""},
      {"exponent in uint",
       Sub("a", "uint"),
       {{"a", "1e+06"}},
       Value(),
       "error handling primitive type: error parsing type for 'a': failed to parse string '1e+06' "
       "as uint32: parsing \"1e+06\": invalid syntax"},
      {"256 in ubyte",
       Sub("a", "ubyte"),
       {{"a", "256"}},
       Value(),
       "error handling primitive type: error parsing type for 'a': failed to parse string '256' as "
       "uint8: parsing \"256\": value out of range"},
      {"255 in ubyte", Sub("a", "ubyte"), {{"a", "255"}}, uint8_t{255}, ""},
      {"+5 in ubyte",
       Sub("a", "ubyte"),
       {{"a", "+5"}},
       Value(),
       "error handling primitive type: error parsing type for 'a': failed to parse string '+5' as "
       "uint8: parsing \"+5\": invalid syntax"},
      {"+5 in byte", Sub("a", "byte"), {{"a", "+5"}}, int8_t{5}, ""},
      {"t in boolean", Sub("a", "boolean"), {{"a", "t"}}, true, ""},
      {"TRUE in boolean", Sub("a", "boolean"), {{"a", "TRUE"}}, true, ""},
      {"1 in boolean", Sub("a", "boolean"), {{"a", "1"}}, true, ""},
      {"yes in boolean",
       Sub("a", "boolean"),
       {{"a", "yes"}},
       Value(),
       "error handling primitive type: error parsing type for 'a': failed to parse string 'yes' as "
       "bool: invalid syntax"},
      {"timestamp is a long", Sub("a", "timestamp"), {{"a", "17"}}, int64_t{17}, ""},
      {"uint value in uint", Sub("a", "uint"), {{"a", uint32_t{7}}}, uint32_t{7}, ""},
      {"uint value in ulong",
       Sub("a", "ulong"),
       {{"a", uint32_t{7}}},
       Value(),
       "error handling primitive type: error parsing type for 'a': there currently exists no "
       "function to parse this type"},
      {"long value in timestamp", Sub("a", "timestamp"), {{"a", int64_t{9}}}, int64_t{9}, ""},
      {"int value in char", Sub("a", "char"), {{"a", int32_t{65}}}, int32_t{65}, ""},
      {"list value in array",
       Sub("a", "array"),
       {{"a", amqp::List{Value("x")}}},
       amqp::List{Value("x")},
       ""},
      {"map value in map",
       Sub("a", "map"),
       {{"a", amqp::Map{{"k", "v"}}}},
       amqp::Map{{"k", "v"}},
       ""},
      {"binary value", Sub("a", "binary"), {{"a", amqp::Binary{{1}}}}, amqp::Binary{{1}}, ""},
      {"uuid value", Sub("a", "uuid"), {{"a", amqp::Uuid{}}}, amqp::Uuid{}, ""},
      {"decimal64 keeps the text", Sub("a", "decimal64"), {{"a", "1.25"}}, "1.25", ""},
      {"decimal32 keeps any value", Sub("a", "decimal32"), {{"a", uint16_t{3}}}, uint16_t{3}, ""},
  });
}

// An enum parsed from text arrives as a ulong, while a ubyte value passes unchanged. Text outside
// 0..255, such as 300 or -1, fails, and so does a uint value.
TEST(MakeEnumerationListTest, EnumFields) {
  RunOneFieldCases({
      {"text travels as ulong", Sub("e", "enum"), {{"e", "7"}}, uint64_t{7}, ""},
      {"ubyte passes unchanged", Sub("e", "enum"), {{"e", uint8_t{7}}}, uint8_t{7}, ""},
      {"no value", Sub("e", "enum"), {}, Value(), ""},
      {"300 fails",
       Sub("e", "enum"),
       {{"e", "300"}},
       Value(),
       "error handling enum type: error parsing type for 'e': parsing \"300\": value out of range"},
      {"sign fails",
       Sub("e", "enum"),
       {{"e", "-1"}},
       Value(),
       "error handling enum type: error parsing type for 'e': parsing \"-1\": invalid syntax"},
      {"uint value fails",
       Sub("e", "enum"),
       {{"e", uint32_t{7}}},
       Value(),
       "error handling enum type: there currently exists no function to parse this type"},
  });
}

TEST(MakeEnumerationListTest, Bitfields) {
  // Gives the values positional names: the first text goes to "a", the second to "b", and so on,
  // up to the nine letters available.
  const auto texts = [](std::vector<std::string> values) {
    std::map<std::string, Value, std::less<>> out;
    const std::string names = "abcdefghi";
    for (size_t i = 0; i < values.size(); ++i) out[std::string(1, names[i])] = Value(values[i]);
    return out;
  };
  // The first sub-field fills the most significant bits. For booleans, true false true is 1010
  // 0000 = 160. For antivalents, 2 3 0 2 is the pairs 10 11 00 10 = 178, and ubytes 3 and 1 give
  // 11 01 0000 = 0xD0. The "second sub-field missing" case expects null with no error, even though
  // c holds "yes". Counts over 8 booleans or 4 antivalents fail before any value matters. "-1" is
  // rejected as out of range for uint8, whereas "200" already fails while parsing.
  RunOneFieldCases({
      {"booleans true false true", Bits("booleans", {"a", "b", "c"}, "boolean"),
       texts({"true", "false", "true"}), uint8_t{160}, ""},
      {"booleans from boolean values",
       Bits("booleans", {"a", "b"}, "boolean"),
       {{"a", false}, {"b", true}},
       uint8_t{64},
       ""},
      {"eight booleans", Bits("booleans", {"a", "b", "c", "d", "e", "f", "g", "h"}, "boolean"),
       texts({"1", "0", "0", "0", "0", "0", "0", "1"}), uint8_t{129}, ""},
      {"antivalents 2 3 0 2", Bits("antivalents", {"a", "b", "c", "d"}, "antivalent"),
       texts({"2", "3", "0", "2"}), uint8_t{178}, ""},
      // Every antivalent value is a two-bit number: 1 is the pair 01, never a single bit that
      // lands in a neighbour's pair.
      {"antivalents 1 0 0 0", Bits("antivalents", {"a", "b", "c", "d"}, "antivalent"),
       texts({"1", "0", "0", "0"}), uint8_t{64}, ""},
      {"antivalents 1 2 keep their pairs", Bits("antivalents", {"a", "b"}, "antivalent"),
       texts({"1", "2"}), uint8_t{64 + 32}, ""},
      {"antivalent boolean words are 1 and 0",
       Bits("antivalents", {"a", "b", "c", "d"}, "antivalent"), texts({"true", "F", "T", "false"}),
       uint8_t{64 + 4}, ""},
      {"antivalents from boolean values",
       Bits("antivalents", {"a", "b"}, "antivalent"),
       {{"a", false}, {"b", true}},
       uint8_t{16},
       ""},
      {"antivalents from ubyte values",
       Bits("antivalents", {"a", "b"}, "antivalent"),
       {{"a", uint8_t{3}}, {"b", uint8_t{1}}},
       uint8_t{0xD0},
       ""},
      {"antivalent text above 3", Bits("antivalents", {"a", "b"}, "antivalent"), texts({"1", "6"}),
       Value(),
       "error during value conversion of antivalents field: value 6 is out of range for "
       "antivalent"},
      {"antivalent ubyte above 3",
       Bits("antivalents", {"a"}, "antivalent"),
       {{"a", uint8_t{4}}},
       Value(),
       "error during value conversion of antivalents field: value 4 is out of range for "
       "antivalent"},
      // Only the boolean forms set a bit of a "booleans" field; another number is an error.
      {"numeric text in booleans", Bits("booleans", {"a", "b"}, "boolean"), texts({"1", "2"}),
       Value(),
       "error during value conversion of booleans field: value 2 is out of range for boolean"},
      {"signed one in booleans", Bits("booleans", {"a", "b"}, "boolean"), texts({"+1", "00"}),
       uint8_t{128}, ""},
      {"booleans from ubyte values",
       Bits("booleans", {"a", "b"}, "boolean"),
       {{"a", uint8_t{0}}, {"b", uint8_t{1}}},
       uint8_t{64},
       ""},
      {"ubyte above 1 in booleans",
       Bits("booleans", {"a", "b", "c", "d", "e", "f", "g", "h"}, "boolean"),
       {{"a", uint8_t{0}},
        {"b", uint8_t{0}},
        {"c", uint8_t{0}},
        {"d", uint8_t{0}},
        {"e", uint8_t{0}},
        {"f", uint8_t{0}},
        {"g", uint8_t{0}},
        {"h", uint8_t{3}}},
       Value(),
       "error during value conversion of booleans field: value 3 is out of range for boolean"},
      {"second sub-field missing",
       Bits("booleans", {"a", "b", "c"}, "boolean"),
       {{"a", "true"}, {"c", "yes"}},
       Value(),
       ""},
      {"no sub-fields", Bits("booleans", {}, "boolean"), {}, uint8_t{0}, ""},
      {"nine booleans", Bits("booleans", {"a", "b", "c", "d", "e", "f", "g", "h", "i"}, "boolean"),
       texts({"1"}), Value(),
       "error during value conversion of booleans field: too many fields; booleans field with "
       "length 9 will not fit in uint8"},
      {"five antivalents",
       Bits("antivalents", {"a", "b", "c", "d", "e"}, "antivalent"),
       {},
       Value(),
       "error during value conversion of antivalents field: too many fields; antivalents field "
       "with length 5 will not fit in uint8"},
      {"wrong sub-field type in booleans", Bits("booleans", {"a"}, "bool"), texts({"1"}), Value(),
       "error during value conversion of booleans field: booleans can only contain boolean type "
       "fields, not bool type fields"},
      {"wrong sub-field type in antivalents", Bits("antivalents", {"a"}, "boolean"), texts({"1"}),
       Value(),
       "error during value conversion of antivalents field: antivalents can only contain "
       "antivalent type fields, not boolean type fields"},
      {"negative text", Bits("antivalents", {"a"}, "antivalent"), texts({"-1"}), Value(),
       "error during value conversion of antivalents field: value -1 is out of range for uint8"},
      {"text beyond int8", Bits("antivalents", {"a"}, "antivalent"), texts({"200"}), Value(),
       "error during value conversion of antivalents field: error parsing type for 'a': parsing "
       "\"200\": value out of range"},
      {"value of another kind",
       Bits("booleans", {"a"}, "boolean"),
       {{"a", uint32_t{1}}},
       Value(),
       "error during value conversion of booleans field: there currently exists no function to "
       "parse this type"},
  });
}

// Type names are matched exactly, so "Boolean" is unknown. "antivalent" is accepted only as a
// sub-field of "antivalents", never as a top-level field.
TEST(MakeEnumerationListTest, UnsupportedTypes) {
  RunOneFieldCases({
      {"antivalent at top level",
       Sub("a", "antivalent"),
       {{"a", "1"}},
       Value(),
       "unsupported field type antivalent"},
      {"capitalised primitive",
       Sub("a", "Boolean"),
       {{"a", "1"}},
       Value(),
       "unsupported field type Boolean"},
  });
}

// The same lookup failure ("boom") gets a different prefix for a primitive field, an enum and a
// bitfield sub-field. The messages appear in field order, joined by newlines. The field that
// succeeds still gives "x", so one element is counted.
TEST(MakeEnumerationListTest, RetrieverErrorsAreWrappedPerKind) {
  const EnumerationV1 file = FileOf({Sub("p", "uint"), Sub("e", "enum"),
                                     Bits("booleans", {"s"}, "boolean"), Sub("ok", "string")});
  auto list = MakeEnumerationList(LookupOf({{"ok", "x"}}, {"p", "e", "s"}), file);
  ASSERT_EQ(list.Values.size(), 4U);
  EXPECT_EQ(list.Values, (amqp::List{Value(), Value(), Value(), Value("x")}));
  EXPECT_EQ(list.Error.Message(),
            "error handling primitive type: error retrieving measurement 'p': boom\n"
            "error handling enum type: error retrieving measurement 'e': boom\n"
            "error during value conversion of booleans field: error retrieving value for s: boom");
  EXPECT_EQ(CountEnumeratedValues(list.Values), 1U);
}

TEST(MakeEnumerationListTest, EveryFieldFailingStillGivesOneElementEach) {
  // Three different failures happen here: "z" as int, the unknown type "x", and "z" as enum. Each
  // still produces one null element, and the three messages need exactly two newlines between
  // them. An empty file gives an empty list.
  const EnumerationV1 file = FileOf({Sub("a", "int"), Sub("b", "x"), Sub("c", "enum")});
  auto list = MakeEnumerationList(LookupOf({{"a", "z"}, {"c", "z"}}), file);
  EXPECT_EQ(list.Values.size(), 3U);
  EXPECT_EQ(CountEnumeratedValues(list.Values), 0U);
  EXPECT_EQ(std::count(list.Error.Message().begin(), list.Error.Message().end(), '\n'), 2);
  EXPECT_TRUE(MakeEnumerationList(LookupOf({}), FileOf({})).Values.empty());
}

TEST(MakeEnumerationListTest, RetrieverSeesEachSubFieldOnce) {
  std::vector<std::string> asked;
  // Records every field name the retriever is asked for, in order.
  ValueRetriever retriever = [&asked](const Field& field) -> Result<Value> {
    asked.push_back(field.Name);
    return Value("1");
  };
  const EnumerationV1 file = FileOf({Sub("a", "uint"), Bits("booleans", {"b", "c"}, "boolean")});
  auto list = MakeEnumerationListWithRetriever(retriever, file);
  // "1" gives uint32 1 for "a". The booleans b=1 and c=1 give 1100 0000 = 192. The outer "bits"
  // field is never asked for, only its sub-fields.
  EXPECT_EQ(list.Values, (amqp::List{uint32_t{1}, uint8_t{192}}));
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(VerifyTypeTest, LogsTheFailedAssertionAtDebugLevel) {
  log::Capture capture;
  // A text for a uint field first fails the type check; that failure is logged once at debug
  // level, and the text is then parsed to 5.
  auto got = VerifyType(Value("5"), Sub("a", "uint"));
  ASSERT_OK(got);
  EXPECT_EQ(*got, Value(uint32_t{5}));
  const auto entries = capture.Entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].Level, log::Level::Debug);
  EXPECT_EQ(entries[0].Message,
            "failed to assert type for field {a uint  [] [] map[]}. attempting to parse instead.");
  EXPECT_NE(entries[0].FieldText("error").find("field 'a'"), std::string::npos);
}

TEST(VerifyTypeTest, DecimalTypesAreLoggedAndPassedUnchanged) {
  log::Capture capture;
  // decimal128 is not converted: the text "1.5" comes back as it is, with one log line saying so.
  auto got = VerifyType(Value("1.5"), Sub("d", "decimal128"));
  ASSERT_OK(got);
  EXPECT_EQ(*got, Value("1.5"));
  EXPECT_EQ(capture.Count("AMQP type 'decimal128' in field 'd' is currently unsupported, returning "
                          "value 1.5 without casting"),
            1U);
}

TEST(CalculateBitfieldTest, RejectsOtherTypes) {
  // The field's type is checked here, so a plain "boolean" field is rejected even though the
  // retriever would only give null.
  auto got =
      CalculateBitfield(Sub("a", "boolean"), [](const Field&) -> Result<Value> { return Value(); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "only booleans or antivalents can be compressed to a bitfield, not boolean");
}

}  // namespace
}  // namespace plo::enumeration
