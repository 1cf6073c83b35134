/*
 * Checks the text parsers through FindParser with a table of type, text and either the expected
 * value or the full expected error message. Separate tests cover NaN, matching the wrapped cause
 * with IsError, the pass-through types and their log line, and the signed width bounds of
 * ParseSignedDecimal.
 */
#include "lib/enumeration/parsers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/base/testing/error_matchers.h"
#include "lib/logging/testing/capture.h"

namespace plo::enumeration {
namespace {

using amqp::Value;

// One row per parse: success rows compare the value, failure rows compare the whole message,
// including the nested "parsing" text.
struct ParserCase {
  std::string type;
  std::string text;
  Value want;         // ignored when error is set
  std::string error;  // the full error text, or empty for success
};

// Rows cover each width's edges, leading zeros, signs, blanks, floats beyond range or below it,
// and every grammar rejection of IsFloatSyntax.
TEST(FindParserTest, ConvertsTextToTheFieldsType) {
  const std::vector<ParserCase> cases = {
      {"ubyte", "255", uint8_t{255}, ""},
      {"ubyte", "007", uint8_t{7}, ""},
      {"ubyte",
       "256",
       {},
       "failed to parse string '256' as uint8: parsing \"256\": value out of range"},
      {"ubyte", "+5", {}, "failed to parse string '+5' as uint8: parsing \"+5\": invalid syntax"},
      {"ubyte", "-1", {}, "failed to parse string '-1' as uint8: parsing \"-1\": invalid syntax"},
      {"ubyte", " 5", {}, "failed to parse string ' 5' as uint8: parsing \" 5\": invalid syntax"},
      {"ushort", "65535", uint16_t{65535}, ""},
      {"ushort",
       "65536",
       {},
       "failed to parse string '65536' as uint16: parsing \"65536\": value out of range"},
      {"uint", "4294967295", uint32_t{4294967295U}, ""},
      {"uint",
       "1e+06",
       {},
       "failed to parse string '1e+06' as uint32: parsing \"1e+06\": invalid syntax"},
      {"uint", "", {}, "failed to parse string '' as uint32: parsing \"\": invalid syntax"},
      {"ulong", "18446744073709551615", uint64_t{18446744073709551615ULL}, ""},
      {"ulong",
       "18446744073709551616",
       {},
       "failed to parse string '18446744073709551616' as uint64: parsing \"18446744073709551616\": "
       "value out of range"},
      {"byte", "+5", int8_t{5}, ""},
      {"byte", "-128", int8_t{-128}, ""},
      {"byte",
       "128",
       {},
       "failed to parse string '128' as int8: parsing \"128\": value out of range"},
      {"byte", "+-5", {}, "failed to parse string '+-5' as int8: parsing \"+-5\": invalid syntax"},
      {"short", "-32768", int16_t{-32768}, ""},
      {"int",
       "12.5",
       {},
       "failed to parse string '12.5' as int32: parsing \"12.5\": invalid syntax"},
      {"int", "-2147483648", int32_t{-2147483647 - 1}, ""},
      {"long", "9223372036854775807", int64_t{9223372036854775807LL}, ""},
      {"long",
       "-9223372036854775809",
       {},
       "failed to parse string '-9223372036854775809' as int64: parsing \"-9223372036854775809\": "
       "value out of range"},
      {"timestamp", "1700000000000", int64_t{1700000000000LL}, ""},
      {"float", "12.5", 12.5F, ""},
      {"float", "-0.5", -0.5F, ""},
      {"float", "1.5E-3", 1.5e-3F, ""},
      {"float", "+Inf", std::numeric_limits<float>::infinity(), ""},
      {"float", "-infinity", -std::numeric_limits<float>::infinity(), ""},
      {"float",
       "1e39",
       {},
       "failed to parse string '1e39' as float32: parsing \"1e39\": value out of range"},
      {"float", "1e-50", 0.0F, ""},
      {"float",
       "0x10",
       {},
       "failed to parse string '0x10' as float32: parsing \"0x10\": invalid syntax"},
      {"double", "1e+06", 1e6, ""},
      {"double", "12", 12.0, ""},
      {"double", ".5", 0.5, ""},
      {"double", "5.", 5.0, ""},
      {"double",
       "1e400",
       {},
       "failed to parse string '1e400' as float64: parsing \"1e400\": value out of range"},
      {"double",
       "1e",
       {},
       "failed to parse string '1e' as float64: parsing \"1e\": invalid syntax"},
      {"double", ".", {}, "failed to parse string '.' as float64: parsing \".\": invalid syntax"},
      {"double",
       "+nan",
       {},
       "failed to parse string '+nan' as float64: parsing \"+nan\": invalid syntax"},
      {"double",
       "1_000",
       {},
       "failed to parse string '1_000' as float64: parsing \"1_000\": invalid syntax"},
      {"boolean", "t", true, ""},
      {"boolean", "TRUE", true, ""},
      {"boolean", "1", true, ""},
      {"boolean", "False", false, ""},
      {"boolean", "yes", {}, "failed to parse string 'yes' as bool: invalid syntax"},
      {"boolean", "tRUE", {}, "failed to parse string 'tRUE' as bool: invalid syntax"},
  };
  for (const auto& c : cases) {
    TextParser parse = FindParser(c.type);
    // ASSERT stops the whole test at the first type without a parser, because calling a null
    // function pointer would crash.
    ASSERT_NE(parse, nullptr) << c.type;
    auto got = parse(c.text, c.type);
    if (c.error.empty()) {
      ASSERT_OK(got) << c.type << " " << c.text;
      EXPECT_EQ(*got, c.want) << c.type << " " << c.text;
    } else {
      ASSERT_FALSE(got) << c.type << " " << c.text << " gave " << ToString(*got);
      // The message is compared in full, so any change to the wrapping format fails here.
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// NaN cannot be a table row because NaN never compares equal to itself, so isnan is used instead.
TEST(FindParserTest, NaNInAnyLetterCase) {
  for (const char* text : {"NaN", "nan", "NAN"}) {
    auto got = FindParser("double")(text, "double");
    ASSERT_OK(got) << text;
    EXPECT_TRUE(std::isnan(got->As<double>()));
  }
}

TEST(FindParserTest, RangeAndSyntaxCausesAreRecognisable) {
  // IsError finds the cause through the per-type message and the NumberError layer.
  EXPECT_THAT(FindParser("ubyte")("256", "ubyte").error(), IsError(ErrRange));
  EXPECT_THAT(FindParser("ubyte")("x", "ubyte").error(), IsError(ErrSyntax));
  EXPECT_THAT(FindParser("boolean")("x", "boolean").error(), IsError(ErrSyntax));
}

TEST(FindParserTest, PassThroughKeepsTheTextAndLogs) {
  for (const char* type :
       {"char", "uuid", "binary", "string", "symbol", "list", "map", "array", "decimal64"}) {
    // A fresh capture per type, so the count of one line is checked within each iteration.
    log::Capture capture;
    auto got = FindParser(type)("some text", type);
    ASSERT_OK(got) << type;
    EXPECT_EQ(*got, Value("some text"));
    const std::string line = fmt::format(
        "AMQP type '{}' was unexpected in an enumeration message. Returning some text without "
        "casting",
        type);
    ASSERT_EQ(capture.Count(line), 1U) << type;
    EXPECT_EQ(capture.Entries().front().Level, log::Level::Error);
  }
  // Types without a parser yield nullptr rather than the pass-through parser.
  EXPECT_EQ(FindParser("null"), nullptr);
  EXPECT_EQ(FindParser("enum"), nullptr);
}

TEST(ParseSignedDecimalTest, WidthBounds) {
  // The int64 minimum comes from the negative limit of 2^63 and the wrapping negation.
  EXPECT_EQ(*ParseSignedDecimal("-9223372036854775808", 64), std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(ParseSignedDecimal("9223372036854775808", 64));
  EXPECT_EQ(*ParseSignedDecimal("+127", 8), 127);
  EXPECT_FALSE(ParseSignedDecimal("-", 8));
  // Twenty-three digits overflow from_chars itself and give ErrRange, not ErrSyntax.
  EXPECT_FALSE(ParseSignedDecimal("99999999999999999999999", 64));
  EXPECT_THAT(ParseSignedDecimal("99999999999999999999999", 64).error(), IsError(ErrRange));
}

}  // namespace
}  // namespace plo::enumeration
