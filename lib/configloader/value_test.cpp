/*
 * Tests the configuration value tree: how ParseYAML resolves plain scalars and builds nested
 * values, and how Merge and SetPath combine trees. Most scalar cases go through ScalarOf, which
 * parses a one-key document and returns that key's value. Each case compares the whole Value,
 * including its variant alternative, so an integer and text with the same digits count as
 * different. Errors are checked by a substring of their message, not by exact text.
 */
#include "lib/configloader/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/base/testing/error_matchers.h"

namespace plo::configloader {
namespace {

Value Text(std::string s) { return Value{std::move(s)}; }
// Builds an integer as sign plus magnitude, the form the parser produces; "-0" is expected as
// Int(0) because zero is never negative.
Value Int(uint64_t magnitude, bool negative = false) { return Value{Integer{negative, magnitude}}; }

// The value of key "v" in the one-line document "v: <scalar>".
Value ScalarOf(const std::string& scalar) {
  // The trailing newline ends the line, so an empty scalar gives "v: " and resolves to null rather
  // than to a parse error.
  auto doc = ParseYAML("v: " + scalar + "\n");
  EXPECT_OK(doc) << scalar;
  // After a failed parse this returns a null Value so the test fails on the comparison instead of
  // dereferencing an error.
  if (!doc) return {};
  return doc->AsDict()->at("v");
}

// One scalar as written in YAML and the Value it must resolve to.
struct ResolutionCase {
  std::string scalar;
  Value expected;
};

// Cases print as their scalar, not as bytes.
void PrintTo(const ResolutionCase& tc, std::ostream* out) {
  *out << testing::PrintToString(tc.scalar);
}

class CoreSchemaResolution : public testing::TestWithParam<ResolutionCase> {};

// Equality is on the whole Value, so "8080" resolving to text instead of Int(8080) fails.
TEST_P(CoreSchemaResolution, ResolvesPlainScalarsAsYaml12CoreSchema) {
  EXPECT_EQ(ScalarOf(GetParam().scalar), GetParam().expected) << GetParam().scalar;
}

// Edge cases on the core schema: "nULL" is not one of the three null spellings, so it stays text.
// Only the lowercase "0x" prefix counts, and a sign is allowed only on decimals, so "0X1F" and
// "-0x1F" stay text. "012" is twelve, not octal. "18446744073709551616" is one past the uint64_t
// maximum, so it becomes a float. "-9223372036854775808" is stored as the magnitude 2^63 with the
// sign set.
INSTANTIATE_TEST_SUITE_P(
    Scalars, CoreSchemaResolution,
    testing::Values(
        // null
        ResolutionCase{"", Value{}}, ResolutionCase{"~", Value{}}, ResolutionCase{"null", Value{}},
        ResolutionCase{"Null", Value{}}, ResolutionCase{"NULL", Value{}},
        ResolutionCase{"nULL", Text("nULL")},
        // booleans: only the three spellings of true and false
        ResolutionCase{"true", Value{true}}, ResolutionCase{"True", Value{true}},
        ResolutionCase{"TRUE", Value{true}}, ResolutionCase{"false", Value{false}},
        ResolutionCase{"False", Value{false}}, ResolutionCase{"FALSE", Value{false}},
        ResolutionCase{"yes", Text("yes")}, ResolutionCase{"no", Text("no")},
        ResolutionCase{"on", Text("on")}, ResolutionCase{"off", Text("off")},
        ResolutionCase{"y", Text("y")}, ResolutionCase{"tRUE", Text("tRUE")},
        // integers
        ResolutionCase{"0", Int(0)}, ResolutionCase{"8080", Int(8080)},
        ResolutionCase{"-12", Int(12, true)}, ResolutionCase{"+12", Int(12)},
        ResolutionCase{"-0", Int(0)}, ResolutionCase{"012", Int(12)},
        ResolutionCase{"0o17", Int(15)}, ResolutionCase{"0x1F", Int(31)},
        ResolutionCase{"0X1F", Text("0X1F")}, ResolutionCase{"0b101", Text("0b101")},
        ResolutionCase{"-0x1F", Text("-0x1F")}, ResolutionCase{"0o8", Text("0o8")},
        ResolutionCase{"18446744073709551615", Int(18446744073709551615ULL)},
        ResolutionCase{"-9223372036854775808", Int(9223372036854775808ULL, true)},
        // floats
        ResolutionCase{"2.5", Value{2.5}}, ResolutionCase{".5", Value{0.5}},
        ResolutionCase{"1.", Value{1.0}}, ResolutionCase{"-1e3", Value{-1000.0}},
        ResolutionCase{"1E+2", Value{100.0}},
        ResolutionCase{"18446744073709551616", Value{18446744073709551616.0}},
        ResolutionCase{".inf", Value{std::numeric_limits<double>::infinity()}},
        ResolutionCase{"-.Inf", Value{-std::numeric_limits<double>::infinity()}},
        ResolutionCase{"1e", Text("1e")}, ResolutionCase{".", Text(".")},
        // text
        ResolutionCase{"1m30s", Text("1m30s")}, ResolutionCase{"127.0.0.1", Text("127.0.0.1")},
        ResolutionCase{"2025-06-26", Text("2025-06-26")},
        // quoted and block scalars are always text
        ResolutionCase{"'true'", Text("true")}, ResolutionCase{"\"8080\"", Text("8080")},
        ResolutionCase{"\"null\"", Text("null")}, ResolutionCase{"''", Text("")},
        ResolutionCase{"!!str 5", Text("5")}));

// NaN never compares equal to itself, so this checks the alternative and std::isnan instead of
// using operator==.
TEST(ParseYAML, NanIsAFloat) {
  Value v = ScalarOf(".NaN");
  ASSERT_TRUE(std::holds_alternative<double>(v.Data));
  EXPECT_TRUE(std::isnan(std::get<double>(v.Data)));
}

// Flow sequences and flow mappings nested under block mappings must give the same dictionaries and
// lists as block style would.
TEST(ParseYAML, BuildsNestedDictionariesAndLists) {
  auto doc = ParseYAML("a:\n  b: [1, x]\n  c: {d: true}\n");
  ASSERT_OK(doc);
  Value expected{Value::Dict{
      {"a", Value{Value::Dict{
                {"b", Value{Value::List{Int(1), Text("x")}}},
                {"c", Value{Value::Dict{{"d", Value{true}}}}},
            }}},
  }};
  EXPECT_EQ(*doc, expected);
}

// An empty text, a bare document marker and a comment-only document all count as empty and give a
// null Value.
TEST(ParseYAML, EmptyDocumentIsNull) {
  for (const char* content : {"", "---\n", "# comment only\n"}) {
    auto doc = ParseYAML(content);
    ASSERT_OK(doc) << content;
    EXPECT_TRUE(doc->IsNull()) << content;
  }
}

// The error message must name the repeated key.
TEST(ParseYAML, RepeatedKeyIsAnError) {
  auto doc = ParseYAML("server:\n  port: 1\n  port: 2\n");
  ASSERT_FALSE(doc.has_value());
  EXPECT_NE(doc.error().Message().find("\"port\" already defined"), std::string::npos)
      << doc.error().Message();
}

// The unclosed flow sequence makes a syntax error, and its message must say which line it is on.
TEST(ParseYAML, SyntaxErrorIsAnError) {
  auto doc = ParseYAML("a: [b\n");
  ASSERT_FALSE(doc.has_value());
  EXPECT_NE(doc.error().Message().find("line"), std::string::npos) << doc.error().Message();
}

// "server" is a dictionary on both sides, so "port" is replaced and "host" is kept. "list" is
// replaced whole. The dictionary under "scalar" is replaced by text. "new" is added.
TEST(Merge, DictionariesMergeKeyByKeyOtherValuesAreReplaced) {
  Value into{Value::Dict{
      {"server", Value{Value::Dict{{"port", Int(1)}, {"host", Text("h")}}}},
      {"list", Value{Value::List{Text("a"), Text("b")}}},
      {"scalar", Value{Value::Dict{{"x", Int(1)}}}},
  }};
  Value from{Value::Dict{
      {"server", Value{Value::Dict{{"port", Text("2")}}}},
      {"list", Text("c")},
      {"scalar", Text("s")},
      {"new", Value{true}},
  }};
  Merge(into, from);
  Value expected{Value::Dict{
      {"server", Value{Value::Dict{{"port", Text("2")}, {"host", Text("h")}}}},
      {"list", Text("c")},
      {"scalar", Text("s")},
      {"new", Value{true}},
  }};
  EXPECT_EQ(into, expected);
}

// The scalar at "a" is replaced by a dictionary so the path a.b.c can be created; "top" is a
// single-level key.
TEST(SetPath, CreatesAndReplacesIntermediateDictionaries) {
  Value::Dict root{{"a", Text("scalar")}};
  SetPath(root, "a.b.c", Text("x"));
  SetPath(root, "top", Int(1));
  Value::Dict expected{
      {"a", Value{Value::Dict{{"b", Value{Value::Dict{{"c", Text("x")}}}}}}},
      {"top", Int(1)},
  };
  EXPECT_EQ(root, expected);
}

}  // namespace
}  // namespace plo::configloader
