/*
 * Tests for the lenient decoder: the text parsers, Decode filling a Sample record in place from
 * YAML, per-key error messages, and the two tree walks, FindUnknownKeys and FindBareDurations.
 * DecodeYAML parses and decodes into a starting record that the caller passes in, so tests can
 * seed fields and check that the tree layers over them. Sample carries one field of each supported
 * kind. Inner nests inside it as an optional, a list element and a map value. Foreign is described
 * only through a Fields specialisation.
 */
#include "lib/configloader/decode.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "lib/base/testing/error_matchers.h"

namespace plo::configloader {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// A nested record used as optional section, list element and map value; its duration field lets
// the bare-duration walk be checked below the top level.
struct Inner {
  std::string name;
  int64_t count = 0;
  nanoseconds every{};
  template <typename V>
  void Describe(V& v) {
    v("name", name);
    v("count", count);
    v("every", every);
  }
};

// Its public std::string Text makes kIsTextRecord true, so it decodes from a scalar as a string
// would, and the walks treat it as a leaf rather than a record.
struct TextLike {
  std::string Text;
};

// Described from outside, as a record owned by another library would be.
struct Foreign {
  bool flag = false;
};

// The key order in Describe is the order the walks visit known fields; unknown keys come after
// them.
struct Sample {
  int64_t i = 0;
  uint64_t u = 0;
  int32_t small = 0;
  bool b = false;
  std::string s;
  TextLike t;
  nanoseconds d{};
  std::optional<int64_t> oi;
  std::optional<Inner> section;
  std::vector<std::string> list;
  std::vector<Inner> records;
  std::map<std::string, Inner> dict;
  Foreign foreign;
  template <typename V>
  void Describe(V& v) {
    v("i", i);
    v("u", u);
    v("small", small);
    v("b", b);
    v("s", s);
    v("t", t);
    v("d", d);
    v("oi", oi);
    v("section", section);
    v("list", list);
    v("records", records);
    v("dict", dict);
    v("foreign", foreign);
  }
};

}  // namespace

// The specialisation sits in plo::configloader, the namespace of the primary template, outside the
// anonymous namespace. It must appear before DecodeYAML instantiates Decode<Sample>, or
// Record<Foreign> would not hold.
template <>
struct Fields<Foreign> {
  template <typename V>
  static void Describe(V& v, Foreign& f) {
    v("flag", f.flag);
  }
};

namespace {

// start is taken by value and decoded in place, so any field the YAML leaves out or sets to null
// keeps start's value. A parse error and a decode error both come back as a failed Result.
Result<Sample> DecodeYAML(const std::string& yaml, Sample start = {}) {
  auto tree = ParseYAML(yaml);
  if (!tree) return Fail(tree.error());
  if (Error err = Decode(*tree, start)) return Fail(err);
  return start;
}

// Integer holds a sign flag and a magnitude: "-42" gives {true, 42}. "017" is octal 15. The
// largest uint64 fits because the sign is kept apart from the magnitude.
TEST(ParseInteger, AcceptsBasesSignsAndEmpty) {
  struct Case {
    std::string text;
    Integer want;
  };
  for (const Case& c : std::vector<Case>{
           {"", {false, 0}},
           {"0", {false, 0}},
           {"42", {false, 42}},
           {"-42", {true, 42}},
           {"+42", {false, 42}},
           {"0x1f", {false, 31}},
           {"0X1F", {false, 31}},
           {"0o17", {false, 15}},
           {"0O17", {false, 15}},
           {"0b101", {false, 5}},
           {"0B101", {false, 5}},
           {"017", {false, 15}},
           {"-0x10", {true, 16}},
           {"18446744073709551615", {false, 18446744073709551615ULL}},
       }) {
    auto got = ParseInteger(c.text);
    ASSERT_OK(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// "08" fails because a leading 0 selects base 8. One past the largest uint64 cannot fit the
// magnitude. Surrounding spaces and underscores are not accepted.
TEST(ParseInteger, RejectsMalformedText) {
  for (const char* text :
       {"abc", "08", "0x", "0b2", "1_000", " 1", "1 ", "-", "1.5", "18446744073709551616"}) {
    EXPECT_FALSE(ParseInteger(text).has_value()) << text;
  }
}

// Only these exact spellings count. YAML words like yes, no or on are rejected, and so is mixed
// case like "tRue".
TEST(ParseBool, AcceptsExactlyTheListedSpellings) {
  for (const char* text : {"1", "t", "T", "true", "TRUE", "True"}) {
    auto got = ParseBool(text);
    ASSERT_OK(got) << text;
    EXPECT_TRUE(*got) << text;
  }
  for (const char* text : {"", "0", "f", "F", "false", "FALSE", "False"}) {
    auto got = ParseBool(text);
    ASSERT_OK(got) << text;
    EXPECT_FALSE(*got) << text;
  }
  for (const char* text : {"yes", "no", "on", "tRue", "2"}) {
    EXPECT_FALSE(ParseBool(text).has_value()) << text;
  }
}

// ".5m" reads as half a minute, 30s. A bare integer such as "5" is 5ns. The int64 limits in
// nanoseconds are reachable exactly.
TEST(ParseDuration, ReadsUnitSequencesAndBareNanoseconds) {
  struct Case {
    std::string text;
    nanoseconds want;
  };
  for (const Case& c : std::vector<Case>{
           {"1m30s", 90s},
           {"2.5s", 2500ms},
           {"10s", 10s},
           {"1h", 1h},
           {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
           {".5m", 30s},
           {"1.s", 1s},
           {"-1.5h", -90min},
           {"+3ms", 3ms},
           {"0", 0ns},
           {"5", 5ns},
           {"-5", -5ns},
           {"1.000000001s", 1000000001ns},
           {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
           {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
       }) {
    auto got = ParseDuration(c.text);
    ASSERT_OK(got) << c.text;
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

// "1.5" fails because only a bare integer may omit the unit. "2562048h" is 2562048 × 3.6e12 ns ≈
// 9.2233728e18, just past the int64 maximum of about 9.2233720e18.
TEST(ParseDuration, RejectsMalformedText) {
  for (const char* text : {"", "-", "s", "1.5", "5x", "1d", "1m30", ".s", "1 s", "1S",
                           "9223372036854775808ns", "2562048h"}) {
    EXPECT_FALSE(ParseDuration(text).has_value()) << text;
  }
}

// Shows the leniency across kinds: the number 12 becomes Text "12", the quoted "3" becomes the
// integer 3, and "oi: 0" engages the optional with zero.
TEST(Decode, FillsEveryKindOfField) {
  auto got = DecodeYAML(R"(
i: -0x10
u: 0o17
small: 7
b: T
s: text
t: 12
d: 1m30s
oi: 0
section: {name: n, count: "3"}
list: [a, b]
records:
  - name: r1
  - {name: r2, count: 2}
dict:
  x: {name: dx}
foreign: {flag: true}
)");
  ASSERT_OK(got);
  EXPECT_EQ(got->i, -16);
  EXPECT_EQ(got->u, 15U);
  EXPECT_EQ(got->small, 7);
  EXPECT_TRUE(got->b);
  EXPECT_EQ(got->s, "text");
  EXPECT_EQ(got->t.Text, "12");
  EXPECT_EQ(got->d, 90s);
  EXPECT_EQ(got->oi, std::optional<int64_t>(0));
  ASSERT_TRUE(got->section.has_value());
  EXPECT_EQ(got->section->name, "n");
  EXPECT_EQ(got->section->count, 3);
  EXPECT_EQ(got->list, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(got->records.size(), 2U);
  EXPECT_EQ(got->records[0].name, "r1");
  EXPECT_EQ(got->records[1].count, 2);
  ASSERT_EQ(got->dict.size(), 1U);
  EXPECT_EQ(got->dict["x"].name, "dx");
  EXPECT_TRUE(got->foreign.flag);
}

struct TextCase {
  std::string yaml;
  std::string want;
};

// Cases print as their yaml, not as bytes.
void PrintTo(const TextCase& tc, std::ostream* out) { *out << testing::PrintToString(tc.yaml); }

// Each case is a scalar written after "s: " and the string the std::string field ends up holding.
class TextConversion : public testing::TestWithParam<TextCase> {};

TEST_P(TextConversion, ScalarsBecomeTheirTextForm) {
  auto got = DecodeYAML("s: " + GetParam().yaml);
  ASSERT_OK(got);
  EXPECT_EQ(got->s, GetParam().want);
}

// Booleans become "1" or "0". Unquoted numbers are rewritten ("0x1F" to "31", "1e3" to "1000",
// ".inf" to "+Inf"). Quoted texts stay exactly as written.
INSTANTIATE_TEST_SUITE_P(Scalars, TextConversion,
                         testing::Values(TextCase{"true", "1"}, TextCase{"False", "0"},
                                         TextCase{"yes", "yes"}, TextCase{"'true'", "true"},
                                         TextCase{"0x1F", "31"}, TextCase{"-12", "-12"},
                                         TextCase{"012", "12"}, TextCase{"2.5", "2.5"},
                                         TextCase{"1e3", "1000"}, TextCase{"1.0", "1"},
                                         TextCase{".inf", "+Inf"}, TextCase{"'0x1F'", "0x1F"}));

// "5" without a unit is 5 nanoseconds, not seconds; this is the pitfall FindBareDurations reports.
TEST(Decode, BareNumberDurationIsNanoseconds) {
  auto got = DecodeYAML("d: 5");
  ASSERT_OK(got);
  EXPECT_EQ(got->d, 5ns);
  got = DecodeYAML("d: 5s");
  ASSERT_OK(got);
  EXPECT_EQ(got->d, 5s);
}

// The seeded two-element list is replaced, not extended. A single mapping given for records
// becomes a one-element list.
TEST(Decode, SingleValueBecomesOneElementList) {
  Sample start;
  start.list = {"old1", "old2"};
  auto got = DecodeYAML("list: A\nrecords: {name: only}\n", start);
  ASSERT_OK(got);
  EXPECT_EQ(got->list, std::vector<std::string>{"A"});
  ASSERT_EQ(got->records.size(), 1U);
  EXPECT_EQ(got->records[0].name, "only");
}

// Both "S" and "s" are present, and the exact match "s" wins. "I" is found without regard to case.
// The key "Unknown" is ignored without an error.
TEST(Decode, KeysMatchExactlyFirstThenWithoutRegardToCase) {
  auto got = DecodeYAML("I: 1\nS: upper\ns: exact\nUnknown: 3\n");
  ASSERT_OK(got);
  EXPECT_EQ(got->i, 1);
  EXPECT_EQ(got->s, "exact");
}

// "list:" and "section:" with no value are null. Null returns before an optional is emplaced, so
// section stays empty.
TEST(Decode, AbsentAndNullKeysKeepTheRecordsValues) {
  Sample start;
  start.i = 9;
  start.s = "kept";
  start.list = {"kept"};
  auto got = DecodeYAML("s: ~\nlist:\nsection:\n", start);
  ASSERT_OK(got);
  EXPECT_EQ(got->i, 9);
  EXPECT_EQ(got->s, "kept");
  EXPECT_EQ(got->list, std::vector<std::string>{"kept"});
  EXPECT_FALSE(got->section.has_value());
  EXPECT_FALSE(got->oi.has_value());
}

// Maps merge rather than replace: "old" survives beside "new", giving size 2.
TEST(Decode, DictionaryEntriesMergeIntoTheExistingMap) {
  Sample start;
  start.dict["old"].name = "o";
  auto got = DecodeYAML("dict: {new: {name: n}}", start);
  ASSERT_OK(got);
  EXPECT_EQ(got->dict.size(), 2U);
  EXPECT_EQ(got->dict["new"].name, "n");
}

// Each case pairs bad input with the path its error must quote.
struct BadCase {
  std::string yaml;
  std::string key;  // the key the error must name
};

// Cases print as their yaml, not as bytes.
void PrintTo(const BadCase& tc, std::ostream* out) { *out << testing::PrintToString(tc.yaml); }

class BadValue : public testing::TestWithParam<BadCase> {};

// The key is searched for in single quotes, as the error message writes it.
TEST_P(BadValue, IsAnErrorNamingTheKey) {
  auto got = DecodeYAML(GetParam().yaml);
  ASSERT_FALSE(got.has_value()) << GetParam().yaml;
  EXPECT_NE(got.error().Message().find("'" + GetParam().key + "'"), std::string::npos)
      << got.error().Message();
}

// Paths join keys with dots and list indices in brackets, for example "records[1].count" and
// "dict.k.count". Range checks follow the field's own type: 0x80000000 overflows int32_t small.
INSTANTIATE_TEST_SUITE_P(
    Values, BadValue,
    testing::Values(BadCase{"i: abc", "i"}, BadCase{"i: 9223372036854775808", "i"},
                    BadCase{"i: 2.5", "i"}, BadCase{"u: -1", "u"},
                    BadCase{"small: 0x80000000", "small"}, BadCase{"b: yes", "b"},
                    BadCase{"b: [1]", "b"}, BadCase{"s: [a]", "s"}, BadCase{"s: {a: b}", "s"},
                    BadCase{"d: 5x", "d"}, BadCase{"d: true", "d"}, BadCase{"d: 1.5", "d"},
                    BadCase{"section: text", "section"},
                    BadCase{"section: {count: x}", "section.count"},
                    BadCase{"records: [{name: a}, {count: x}]", "records[1].count"},
                    BadCase{"dict: [a]", "dict"}, BadCase{"dict: {k: {count: x}}", "dict.k.count"},
                    BadCase{"foreign: {flag: maybe}", "foreign.flag"}));

// Decoding goes on past the first failure. Both errors appear, joined by a newline.
TEST(Decode, CollectsTheFailuresOfAllFields) {
  auto got = DecodeYAML("i: abc\nb: maybe\n");
  ASSERT_FALSE(got.has_value());
  const std::string& text = got.error().Message();
  EXPECT_NE(text.find("'i'"), std::string::npos) << text;
  EXPECT_NE(text.find("'b'"), std::string::npos) << text;
  EXPECT_NE(text.find('\n'), std::string::npos) << text;
}

// A list at the top is not a dictionary, so it fails. A default Value is accepted and leaves s as
// it was.
TEST(Decode, TopLevelMustBeADictionary) {
  Sample s;
  EXPECT_THAT(Decode(Value{Value::List{}}, s), ::testing::Not(IsOk()));
  EXPECT_OK(Decode(Value{}, s));
}

}  // namespace

namespace {

// What a walk of the tree finds, as pairs of path and detail.
using Found = std::vector<std::pair<std::string, std::string>>;

struct WalkCase {
  std::string yaml;
  Found want;
};

// Parses each case and compares what find gives for its tree.
void ExpectFound(const std::vector<WalkCase>& cases,
                 const std::function<Found(const Value& tree)>& find) {
  for (const WalkCase& c : cases) {
    auto tree = ParseYAML(c.yaml);
    ASSERT_OK(tree) << c.yaml;
    EXPECT_EQ(find(*tree), c.want) << c.yaml;
  }
}

}  // namespace

// Unknown keys are looked up without regard to case, as in decoding. Each one carries the closest
// known key, or "" when none is close enough ("colour" in Inner). Fields that are leaves, such as
// t, s and list, are not looked into.
TEST(FindUnknownKeys, NamesEveryKeyTheDecoderPassesOverWithTheClosestKnownOne) {
  // path, suggestion
  ExpectFound(
      {
          {"i: 1\nsection: {name: a}\nrecords: [{name: b}]\ndict: {x: {count: 2}}\n", {}},
          {"I: 1\nSection: {NAME: a}\n", {}},  // found without regard to case, like decoding
          {"ii: 1\n", {{"ii", "i"}}},
          {"sectoin: {name: a}\n", {{"sectoin", "section"}}},
          {"section: {nmae: a, cuont: 1}\n",
           {{"section.cuont", "count"}, {"section.nmae", "name"}}},
          {"records: [{name: a}, {nam: b}]\n", {{"records[1].nam", "name"}}},
          {"records: {nam: b}\n", {{"records.nam", "name"}}},  // one value as a one-element list
          {"dict: {x: {count: 1, colour: red}}\n", {{"dict.x.colour", ""}}},
          {"foreign: {flga: true}\n", {{"foreign.flga", "flag"}}},
          {"t: {Text: a}\ns: {x: 1}\nlist: [{y: 1}]\n", {}},  // leaves: not looked into
          {"completely_different: 1\n", {{"completely_different", ""}}},
      },
      [](const Value& tree) {
        Found got;
        // The expected order in section's case, "cuont" before "nmae", is the order the walk
        // reports unknown keys.
        for (const UnknownKey& key : FindUnknownKeys<Sample>(tree)) {
          got.emplace_back(key.Path, key.Suggestion);
        }
        return got;
      });
}

// Zero in any form is skipped: 0, "0", 0.0 and -0. Numbers are reported as the walk renders them
// ("1e3" as "1000"), texts as given ("010"). Numeric values of non-duration fields, and of keys no
// field takes such as nodurations, are never reported.
TEST(FindBareDurations, NamesEveryDurationGivenAsANonZeroNumber) {
  // path, number as given
  ExpectFound(
      {
          {"d: 10s\nsection: {every: 1m30s}\n", {}},
          {"d: 0\nsection: {every: \"0\"}\nrecords: [{every: 0.0}, {every: -0}]\n", {}},
          {"d: 10\n", {{"d", "10"}}},
          {"d: -10\n", {{"d", "-10"}}},
          {"d: 1e3\n", {{"d", "1000"}}},
          {"d: \"010\"\n", {{"d", "010"}}},  // a text of digits, as a variable gives it
          {"section: {every: 5}\nrecords: [{every: 1s}, {every: 7}]\ndict: {x: {every: 2}}\n",
           {{"section.every", "5"}, {"records[1].every", "7"}, {"dict.x.every", "2"}}},
          {"i: 10\ns: 10\nlist: [10]\nnodurations: {d: 10}\n", {}},  // not durations
      },
      [](const Value& tree) {
        Found got;
        for (const BareDuration& bare : FindBareDurations<Sample>(tree)) {
          got.emplace_back(bare.Path, bare.Number);
        }
        return got;
      });
}

// Pins the full message: the quoted path, the rejected text, and the hint to write true or false.
TEST(ParseBool, SaysWhatToWrite) {
  auto got = DecodeYAML("b: yes\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "decoding 'b': cannot parse \"yes\" as boolean: write true or false");
}

TEST(ParseYAML, RecordsTheLineOfEveryKeyAndElement) {
  KeyLines lines;
  ASSERT_OK(ParseYAML("a:\n  b: 1\n  c:\n    - x\n    - {d: 2}\ne: 3\n", &lines));
  EXPECT_EQ(lines, (KeyLines{{"a", 1},
                             {"a.b", 2},
                             {"a.c", 3},
                             {"a.c[0]", 4},
                             {"a.c[1]", 5},
                             {"a.c[1].d", 5},
                             {"e", 6}}));
}

}  // namespace plo::configloader
