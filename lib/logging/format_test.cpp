/*
 * Tests the logging library's formatting functions: AppendFunctionName on function names as
 * compilers produce them, and AppendRecord in the text, default text and JSON forms. Every record
 * uses the fixed time kTime. Tests that compare the time text set the time zone to UTC with
 * ScopedTimeZone, so the expected local time is fixed and ends in "Z". JSON output is checked in
 * two ways: against an exact string, or by parsing it with simdjson to check the key order and the
 * typed values.
 */
#include "lib/logging/format.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <limits>
#include <string>
#include <vector>

#include "lib/base/testing/scoped_time_zone.h"

namespace plo::log::detail {
namespace {

using std::chrono::milliseconds;
using std::chrono::sys_days;
using std::chrono::system_clock;

// 2025-06-26T13:27:18.123Z
const system_clock::time_point kTime = sys_days{std::chrono::year{2025} / 6 / 26} +
                                       std::chrono::hours(13) + std::chrono::minutes(27) +
                                       std::chrono::seconds(18) + milliseconds(123);

// Formats into a fresh string, so each test compares the whole line, including its final '\n'.
std::string Format(const Record& record, Form form) {
  std::string out;
  AppendRecord(record, form, out);
  return out;
}

struct FunctionNameCase {
  const char* pretty;
  const char* want;
};

// Each case pairs a compiler's text with the expected name. Because `out` starts empty, the
// fallback that copies the whole text shows up as plain equality.
class FunctionNameTest : public ::testing::TestWithParam<FunctionNameCase> {};

TEST_P(FunctionNameTest, KeepsOnlyTheQualifiedName) {
  std::string out;
  AppendFunctionName(GetParam().pretty, out);
  EXPECT_EQ(out, GetParam().want);
}

// The texts are what g++ 12 gives for std::source_location::function_name() (and one of
// clang++ 16's).
INSTANTIATE_TEST_SUITE_P(
    GccNames, FunctionNameTest,
    ::testing::Values(
        FunctionNameCase{"void plo::runner::PeriodicTask::Start(int, std::vector<int>&)",
                         "plo::runner::PeriodicTask::Start"},
        FunctionNameCase{"plo::runner::PeriodicTask::PeriodicTask()",
                         "plo::runner::PeriodicTask::PeriodicTask"},
        FunctionNameCase{"plo::runner::PeriodicTask::~PeriodicTask()",
                         "plo::runner::PeriodicTask::~PeriodicTask"},
        FunctionNameCase{"plo::runner::PeriodicTask::Start(int, std::vector<int>&)::<lambda(int)>",
                         "plo::runner::PeriodicTask::Start::<lambda(int)>"},
        FunctionNameCase{
            "plo::runner::PeriodicTask::Start(int, std::vector<int>&)::<lambda(int)>::<lambda()>",
            "plo::runner::PeriodicTask::Start::<lambda(int)>::<lambda()>"},
        FunctionNameCase{"bool plo::runner::PeriodicTask::operator()(int) const",
                         "plo::runner::PeriodicTask::operator()"},
        FunctionNameCase{"plo::runner::PeriodicTask::operator bool() const",
                         "plo::runner::PeriodicTask::operator bool"},
        FunctionNameCase{
            "bool plo::runner::PeriodicTask::operator<(const plo::runner::PeriodicTask&) const",
            "plo::runner::PeriodicTask::operator<"},
        FunctionNameCase{"std::map<int, std::__cxx11::basic_string<char> > "
                         "plo::runner::PeriodicTask::Tm(T) [with T = double]",
                         "plo::runner::PeriodicTask::Tm"},
        FunctionNameCase{"void plo::runner::Tpl<U>::Go() [with U = int]",
                         "plo::runner::Tpl<U>::Go"},
        FunctionNameCase{"void {anonymous}::anon()", "{anonymous}::anon"},
        // clang++ names the anonymous namespace differently; the name reads as g++'s.
        FunctionNameCase{"void plo::(anonymous namespace)::Anon::Run(int)",
                         "plo::{anonymous}::Anon::Run"},
        FunctionNameCase{"static plo::Result<int> plo::x::Parse(std::string_view)",
                         "plo::x::Parse"},
        FunctionNameCase{"int main()", "main"},
        // Not understood: the compiler's text is kept rather than an empty name.
        FunctionNameCase{"static int (* plo::runner::PeriodicTask::Fp())(int)",
                         "static int (* plo::runner::PeriodicTask::Fp())(int)"}));

// The own keys come first in a fixed order (time, level, msg, func, file). The fields follow,
// sorted by byte: count < error < ok < zeta. The error is written as its message, and "x y" is
// quoted because of its space.
TEST(FormatTest, TextLineHasOwnKeysThenFieldsInKeyOrder) {
  ScopedTimeZone zone("UTC0");
  const plo::Error err = plo::Error::New("disk full");
  const std::vector<Field> fields = {
      {"zeta", ToFieldValue(std::string_view("x y"))},
      {"error", ToFieldValue(err)},
      {"count", ToFieldValue(3)},
      {"ok", ToFieldValue(true)},
  };
  // The aggregate order is Level, Time, Message, Func, File, Fields.
  const Record record{Level::Warning, kTime,           "cannot write \"a\"",
                      "plo::x::F",    "/src/x.cpp:12", fields};
  EXPECT_EQ(Format(record, Form::Text),
            "time=\"2025-06-26T13:27:18.123Z\" level=warning msg=\"cannot write \\\"a\\\"\" "
            "func=\"plo::x::F\" file=\"/src/x.cpp:12\" count=3 error=\"disk full\" ok=true "
            "zeta=\"x y\"\n");
}

// Func and File are empty, so the func= and file= pairs are left out. DefaultText also drops the
// ".123" milliseconds.
TEST(FormatTest, DefaultTextHasWholeSecondsAndNoCallerWhenOff) {
  ScopedTimeZone zone("UTC0");
  const Record record{Level::Info, kTime, "started", {}, {}, {}};
  EXPECT_EQ(Format(record, Form::DefaultText),
            "time=\"2025-06-26T13:27:18Z\" level=info msg=started\n");
}

struct QuotingCase {
  const char* value;
  const char* want;
};

class TextQuotingTest : public ::testing::TestWithParam<QuotingCase> {};

// Each case's value goes under key "k", so the expected text after "k=" shows whether the value
// was quoted and how it was escaped.
TEST_P(TextQuotingTest, QuotesWhatIsNotPlain) {
  ScopedTimeZone zone("UTC0");
  const std::vector<Field> fields = {{"k", ToFieldValue(std::string_view(GetParam().value))}};
  const Record record{Level::Info, kTime, "m", {}, {}, fields};
  EXPECT_EQ(Format(record, Form::Text),
            std::string("time=\"2025-06-26T13:27:18.123Z\" level=info msg=m k=") + GetParam().want +
                "\n");
}

// The plain characters -._/@^+ stay unquoted. Empty text, a space or '=' forces quotes. Quotes,
// backslashes, \n, \r and \t get backslash escapes, and other control bytes such as 0x07 become
// \xNN. Bytes from 0x80 up force quoting but are copied unescaped.
INSTANTIATE_TEST_SUITE_P(
    Values, TextQuotingTest,
    ::testing::Values(QuotingCase{"plain", "plain"},
                      QuotingCase{"path/to-file_1.2@x^+", "path/to-file_1.2@x^+"},
                      QuotingCase{"", "\"\""}, QuotingCase{"a b", "\"a b\""},
                      QuotingCase{"a=b", "\"a=b\""},
                      QuotingCase{"say \"hi\"", "\"say \\\"hi\\\"\""},
                      QuotingCase{"back\\slash", "\"back\\\\slash\""},
                      QuotingCase{"two\nlines\r\tend", "\"two\\nlines\\r\\tend\""},
                      QuotingCase{"bell\x07", "\"bell\\x07\""},
                      QuotingCase{"gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""}));

// JSON sorts its own keys and the fields together. "@timestamp" comes first because '@' sorts
// below every lowercase letter, and "a" and "b" come before "file".
TEST(FormatTest, JSONLineHasSortedKeysAndExactShape) {
  ScopedTimeZone zone("UTC0");
  const std::vector<Field> fields = {{"b", ToFieldValue(1)},
                                     {"a", ToFieldValue(std::string_view("x"))}};
  const Record record{Level::Info, kTime, "hello", "plo::x::F", "/src/x.cpp:12", fields};
  EXPECT_EQ(Format(record, Form::JSON),
            "{\"@timestamp\":\"2025-06-26T13:27:18.123Z\",\"a\":\"x\",\"b\":1,"
            "\"file\":\"/src/x.cpp:12\",\"func\":\"plo::x::F\",\"level\":\"info\","
            "\"message\":\"hello\"}\n");
}

// No time zone is set here because the timestamp's value is never checked.
TEST(FormatTest, JSONWritesTypedValuesAndEscapesStrings) {
  const plo::Error err = plo::Error::New("line one\nline two");
  // The text holds a quote, a backslash, a control byte, a lone 0xff byte, a valid two-byte
  // sequence and a trailing NUL. This checks escaping for bytes that cannot appear raw in JSON.
  const std::string awkward = std::string("quote\" back\\ ctl\x01 bad\xff ok\xc3\xa9 ") + '\0';
  const std::vector<Field> fields = {
      {"int", ToFieldValue(-5)},
      {"uint", ToFieldValue(std::numeric_limits<uint64_t>::max())},
      {"real", ToFieldValue(1.5)},
      {"nan", ToFieldValue(std::numeric_limits<double>::quiet_NaN())},
      {"inf", ToFieldValue(-std::numeric_limits<double>::infinity())},
      {"flag", ToFieldValue(false)},
      {"error", ToFieldValue(err)},
      {"text", ToFieldValue(std::string_view(awkward))},
  };
  const Record record{Level::Error, kTime, "m", {}, {}, fields};
  const std::string line = Format(record, Form::JSON);
  // Each line must end in '\n'. simdjson accepts the trailing newline as whitespace.
  ASSERT_EQ(line.back(), '\n');

  simdjson::dom::parser parser;
  simdjson::dom::object object;
  ASSERT_EQ(parser.parse(line).get(object), simdjson::SUCCESS) << line;
  std::vector<std::string> keys;
  // Iteration follows document order, so `keys` is the order in which the keys were written.
  // "func" and "file" are absent because both are empty here.
  for (auto [key, value] : object) keys.emplace_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"@timestamp", "error", "flag", "inf", "int", "level",
                                            "message", "nan", "real", "text", "uint"}));
  EXPECT_EQ(int64_t(object["int"]), -5);
  // uint64_t's maximum must come back exactly, which it can only do if it is written as an integer
  // and not as a double.
  EXPECT_EQ(uint64_t(object["uint"]), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(double(object["real"]), 1.5);
  EXPECT_EQ(bool(object["flag"]), false);
  // JSON has no NaN or infinity, so both arrive as the strings the formatter substitutes.
  EXPECT_EQ(std::string_view(object["nan"]), "NaN");
  EXPECT_EQ(std::string_view(object["inf"]), "-Inf");
  EXPECT_EQ(std::string_view(object["error"]), "line one\nline two");
  EXPECT_EQ(std::string_view(object["level"]), "error");
  // The lone 0xff byte comes back as the three bytes shown. The valid sequence and the NUL survive
  // unchanged.
  EXPECT_EQ(std::string_view(object["text"]),
            std::string("quote\" back\\ ctl\x01 bad\xef\xbf\xbd ok\xc3\xa9 ") + '\0');
}

// Which fields get the "fields." prefix depends on the form's own keys. The text form's own keys
// include msg and file, so the "file" and "msg" fields are prefixed and "message" is not. JSON's
// own keys include message and file, so there "file" and "message" are prefixed and "msg" is not.
TEST(FormatTest, FieldsNamedLikeOwnKeysArePrefixed) {
  ScopedTimeZone zone("UTC0");
  const std::vector<Field> fields = {{"file", ToFieldValue(std::string_view("a.yaml"))},
                                     {"msg", ToFieldValue(std::string_view("m2"))},
                                     {"message", ToFieldValue(std::string_view("m3"))}};
  const Record record{Level::Info, kTime, "m", "f", "x.cpp:1", fields};
  EXPECT_EQ(Format(record, Form::Text),
            "time=\"2025-06-26T13:27:18.123Z\" level=info msg=m func=f file=\"x.cpp:1\" "
            "fields.file=a.yaml fields.msg=m2 message=m3\n");
  // Sorting uses the full prefixed key: "fields.file" < "fields.message" < "file", since 'e' sorts
  // below 'l' at the third byte.
  EXPECT_EQ(Format(record, Form::JSON),
            "{\"@timestamp\":\"2025-06-26T13:27:18.123Z\",\"fields.file\":\"a.yaml\","
            "\"fields.message\":\"m3\",\"file\":\"x.cpp:1\",\"func\":\"f\",\"level\":\"info\","
            "\"message\":\"m\",\"msg\":\"m2\"}\n");
}

// AppendFields skips the first "k" because a later field has the same key, so only k=2 is written.
TEST(FormatTest, RepeatedKeyKeepsLastValue) {
  ScopedTimeZone zone("UTC0");
  const std::vector<Field> fields = {{"k", ToFieldValue(1)}, {"k", ToFieldValue(2)}};
  const Record record{Level::Info, kTime, "m", {}, {}, fields};
  EXPECT_EQ(Format(record, Form::Text), "time=\"2025-06-26T13:27:18.123Z\" level=info msg=m k=2\n");
}

}  // namespace
}  // namespace plo::log::detail
