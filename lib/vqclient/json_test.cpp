/*
 * Tests of the JSON writer: AppendJSONNumber against expected texts, then JSONWriter end to end,
 * covering separators between nested values, the error a non-finite number leaves, and HTML-safe
 * string escaping.
 */
#include "lib/vqclient/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/base/testing/error_matchers.h"

namespace plo::vqclient {
namespace {

TEST(JSONNumber, ShortestRoundTripPlainInRangeExponentOutside) {
  struct Case {
    double value;
    const char* text;
  };
  // Each bound is checked from both sides: 1e-6 is still plain while 9.99e-7 takes exponent form,
  // and 1e20 is plain while 1e21 is not; 1e-7 shows the exponent's leading zero removed from
  // to_chars' "1e-07", and -0.0 keeps its sign.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2, "-2"},
      {21.5, "21.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789012, "123456789012"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.25e22, "-1.25e+22"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_TRUE(AppendJSONNumber(c.value, out)) << c.text;
    EXPECT_EQ(out, c.text);
  }
}

TEST(JSONWriter, NonFiniteNumberFailsTheWriter) {
  for (double value : {std::nan(""), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
    // A fresh writer for each value, because Err keeps only the first failure: one shared writer
    // would report the NaN for all three.
    JSONWriter w;
    w.ObjectStart();
    w.Key("temperature");
    w.Number(value);
    w.ObjectEnd();
    ASSERT_THAT(w.Err(), ::testing::Not(IsOk())) << value;
    EXPECT_TRUE(w.Err().Message().starts_with("json: unsupported value: ")) << w.Err().Message();
  }
}

// The empty object and the empty array show Separate's rule: no comma follows '{', '[' or ':',
// while a value after '}' or ']' gets one; keys come out in written order, b before a.
TEST(JSONWriter, NestedValuesAreSeparatedInWrittenOrder) {
  JSONWriter w;
  w.ObjectStart();
  w.Key("b");
  w.Integer(-3);
  w.Key("a");
  w.ArrayStart();
  w.ObjectStart();
  w.Key("x");
  w.Bool(true);
  w.ObjectEnd();
  w.ObjectStart();
  w.ObjectEnd();
  w.ArrayEnd();
  w.Key("e");
  w.ArrayStart();
  w.ArrayEnd();
  w.Key("n");
  w.Number(2.5);
  w.ObjectEnd();
  EXPECT_OK(w.Err());
  EXPECT_EQ(w.Take(), R"({"b":-3,"a":[{"x":true},{}],"e":[],"n":2.5})");
}

TEST(JSONWriter, TextsAreEscapedHTMLSafeWithSeparatorsAndInvalidUTF8Replaced) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"Amsterdam Centraal", R"("Amsterdam Centraal")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"q\"\\\n\x01", R"("q\"\\\n\u0001")"},
  };
  for (const Case& c : cases) {
    JSONWriter w;
    w.String(c.in);
    EXPECT_EQ(w.Take(), c.out);
  }
}

}  // namespace
}  // namespace plo::vqclient
