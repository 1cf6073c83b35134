/*
 * Tests the process-wide logger end to end. Each LoggerTest points the default standard-error sink
 * at an in-memory stream in SetUp and restores the real standard error in TearDown, and Init sends
 * a LoggingConfig's standard-output sink to a second in-memory stream. Text lines are parsed with
 * kTextLine and JSON lines with simdjson, and both are reduced to their messages, so expectations
 * compare only what each sink let through. Parameterised suites cover how the standard-output
 * level, the file filters and the formatter name combine. Capture tests inspect structured entries
 * through the observer, and death tests check that Fatal writes to the console and to the files
 * before the process exits with status 1.
 */
#include "lib/logging/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/testing/read_file.h"
#include "lib/base/testing/temp_dir.h"
#include "lib/logging/init.h"
#include "lib/logging/logger.h"
#include "lib/logging/testing/capture.h"
#include "lib/logging/testing/mem_stream.h"

namespace plo::log {

// Named so that the tests can expect an exact "func".
namespace testhelpers {
// Returns the line of the Info call below, computed as its own source_location line plus one, so
// the test can expect the exact "file" position. The Info call must stay on the very next line.
unsigned LogFromHelper() {
  const unsigned line = std::source_location::current().line() + 1;
  Info("from helper");
  return line;
}
}  // namespace testhelpers

namespace {

namespace fs = std::filesystem;
using ::plo::ReadFile;
using ::plo::TempDir;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::Lines;
using testing::MemStream;

// A text line: time, level, msg and whatever follows.
const std::regex kTextLine(
    R"re(time="(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3})?(Z|[+-]\d\d:\d\d))" level=(\w+) msg=("(?:[^"\\]|\\.)*"|\S+)(.*))re");

// Strips the quotes around a quoted text value and drops each backslash, keeping the character it
// escapes: "a\"b" in quotes becomes a"b. A value shorter than two characters, or one that does not
// start with a quote, comes back unchanged.
std::string Unquote(const std::string& text) {
  if (text.size() < 2 || text.front() != '"') return text;
  std::string out;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '\\') ++i;
    out += text[i];
  }
  return out;
}

// A line that fails kTextLine fails the test and leaves m empty, so it adds no message. Group 5 is
// the msg value, which is then unquoted.
std::vector<std::string> TextMessages(const std::string& text) {
  std::vector<std::string> messages;
  for (const auto& line : Lines(text)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, kTextLine)) << line;
    if (!m.empty()) messages.push_back(Unquote(m[5]));
  }
  return messages;
}

// Each line must parse alone as a JSON object with a "message" string; any other line fails the
// test.
std::vector<std::string> JSONMessages(const std::string& text) {
  std::vector<std::string> messages;
  simdjson::dom::parser parser;
  for (const auto& line : Lines(text)) {
    simdjson::dom::object object;
    EXPECT_EQ(parser.parse(line).get(object), simdjson::SUCCESS) << line;
    std::string_view message;
    EXPECT_EQ(object["message"].get(message), simdjson::SUCCESS) << line;
    messages.emplace_back(message);
  }
  return messages;
}

// Logs one entry at each level from error to trace, in severity order, so each expected list is
// the prefix a sink lets through. Fatal is left out because it would end the process.
void LogEveryLevel() {
  Error("error");
  Warn("warning");
  Info("info");
  Debug("debug");
  Trace("trace");
}

class LoggerTest : public ::testing::Test {
 protected:
  // Every test starts from the state before InitLogger, with err_ as standard error, so anything
  // logged before Init lands in err_.
  void SetUp() override { detail::ResetLogger(err_.File()); }
  // Points the default sink back at the real standard error before err_ is destroyed, because a
  // stream sink does not own its stream. This also turns caller reporting off for the next test.
  void TearDown() override { detail::ResetLogger(stderr); }

  // Replaces every sink, err_'s included, with the sinks of config; the standard-error role goes
  // to the real stderr through InitLoggerTo's default argument.
  void Init(LoggingConfig& config) { detail::InitLoggerTo(config, out_.File()); }

  MemStream out_;  // stands in for standard output
  MemStream err_;  // stands in for standard error
  TempDir dir_;
};

// Only info and above reach the default sink, so the debug entry is dropped. The default text form
// has a timestamp without milliseconds, unlike the initialised text form checked in FormatterTest.
TEST_F(LoggerTest, BeforeInitLoggerWritesDefaultTextToStandardErrorFromInfo) {
  Info("before {}", 1);
  Debug("hidden");
  const auto lines = Lines(err_.Text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" )re"
                           R"re(level=info msg="before 1")re")))
      << lines[0];
}

// Caller fields stay off until SetReportCaller, so the first line ends at msg. After it, func is
// the helper's qualified name and file is this source's path joined to the helper's line.
TEST_F(LoggerTest, ReportCallerAddsFunctionAndPosition) {
  Info("no caller");
  SetReportCaller(true);
  const unsigned line = testhelpers::LogFromHelper();
  const auto lines = Lines(err_.Text());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("msg=\"no caller\""));
  EXPECT_THAT(lines[1], ::testing::EndsWith(fmt::format(
                            "msg=\"from helper\" func=\"plo::log::testhelpers::LogFromHelper\" "
                            "file=\"{}:{}\"",
                            __FILE__, line)));
}

// One combination of standard-output level, standard-output switch and file filters, with the
// messages each sink must hold, in order. When files is absent there is no log file; a nullopt
// filter gives that file no level of its own.
struct LevelCase {
  const char* name;
  const char* stdoutLevel;
  bool disableStdout;
  std::optional<std::vector<std::optional<std::string>>> files;  // level filter per file
  std::vector<std::string> wantStdout;
  std::vector<std::string> wantFile;  // "{file}" stands for the file's name

  friend void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }
};

class LevelTest : public LoggerTest, public ::testing::WithParamInterface<LevelCase> {};

// Each filter in c.files points at the same app.log path, and every case below has at most one
// filter. The file is checked as JSON because files are JSON whatever the standard-output form.
// err_ must stay empty: after Init nothing, warnings about bad levels included, goes to standard
// error.
TEST_P(LevelTest, SinksTakeTheirLevelsWithinTheOverallLevel) {
  const LevelCase& c = GetParam();
  LoggingConfig config{c.stdoutLevel, c.disableStdout, "text", {}};
  const fs::path file = dir_.Path() / "app.log";
  if (c.files) {
    for (const auto& filter : *c.files) config.LogFiles.push_back({file.string(), filter, {}});
  }
  Init(config);
  LogEveryLevel();

  // Substitutes the real path for "{file}" because the warning about an unparseable filter names
  // its file.
  const auto expand = [&](std::vector<std::string> messages) {
    constexpr std::string_view kFilePlaceholder = "{file}";
    for (std::string& m : messages) {
      if (const auto at = m.find(kFilePlaceholder); at != std::string::npos) {
        m.replace(at, kFilePlaceholder.size(), file.string());
      }
    }
    return messages;
  };
  EXPECT_THAT(TextMessages(out_.Text()), ElementsAreArray(expand(c.wantStdout)));
  EXPECT_EQ(err_.Text(), "");
  if (c.files) {
    EXPECT_THAT(JSONMessages(ReadFile(file)), ElementsAreArray(expand(c.wantFile)));
  }
}

// What an info-level sink holds after LogEveryLevel.
const std::vector<std::string> kFromInfo = {"error", "warning", "info"};

// The overall level is the least severe of the standard-output level and the file filters: a debug
// file filter lets debug through overall while standard output stays at info, and an unfiltered
// file follows the overall level, even with standard output disabled. An empty or misspelt
// standard-output level leaves only panic when no file has a filter. When a file has one, it gives
// error instead and logs a warning, which the debug file takes and the error-level standard output
// drops. An unparseable file filter acts as info for that file and warns, without lowering an
// error overall level.
INSTANTIATE_TEST_SUITE_P(
    Combinations, LevelTest,
    ::testing::Values(
        LevelCase{"FileFilterLowersOverallLevel",
                  "info",
                  false,
                  {{"debug"}},
                  kFromInfo,
                  {"error", "warning", "info", "debug"}},
        LevelCase{"FileWithoutFilterIsCappedByOverall",
                  "error",
                  false,
                  {{std::nullopt}},
                  {"error"},
                  {"error"}},
        LevelCase{"EmptyStdoutLevelAllowsOnlyPanic", "", false, std::nullopt, {}, {}},
        LevelCase{"MisspeltStdoutLevelWithoutFiltersAllowsOnlyPanic",
                  "inof",
                  false,
                  {{std::nullopt}},
                  {},
                  {}},
        LevelCase{"MisspeltStdoutLevelFallsBackToErrorAndWarns",
                  "inof",
                  false,
                  {{"debug"}},
                  {"error"},
                  {"failed to parse stdout loglevel inof, using error level", "error", "warning",
                   "info", "debug"}},
        LevelCase{"MixedCaseWarningFilterIsLevelThree",
                  "info",
                  false,
                  {{"Warning"}},
                  kFromInfo,
                  {"error", "warning"}},
        LevelCase{"UnparseableFileFilterFallsBackToInfoAndWarns",
                  "info",
                  false,
                  {{"loud"}},
                  {"failed to parse loglevel loud for {file}, using info as default", "error",
                   "warning", "info"},
                  {"failed to parse loglevel loud for {file}, using info as default", "error",
                   "warning", "info"}},
        LevelCase{
            "UnparseableFileFilterDoesNotCount", "error", false, {{"loud"}}, {"error"}, {"error"}},
        LevelCase{"DisabledStdoutWithoutFilesWritesNothing", "trace", true, std::nullopt, {}, {}},
        LevelCase{
            "DisabledStdoutLevelStillCounts", "error", true, {{std::nullopt}}, {}, {"error"}}),
    [](const ::testing::TestParamInfo<LevelCase>& info) { return info.param.name; });

// An empty level name parses to nothing and leaves the overall level at panic, so even fatal is
// not enabled. Fatal itself still writes to the console, as FatalAlwaysReachesTheConsole shows.
TEST_F(LoggerTest, UnparseableStdoutLevelLeavesOnlyPanicEnabled) {
  LoggingConfig config{"", false, "", {}};
  Init(config);
  EXPECT_TRUE(Enabled(Level::Panic));
  EXPECT_FALSE(Enabled(Level::Fatal));
}

// json says whether standard output must be JSON; milliseconds says whether its text timestamp
// carries them.
struct FormatterCase {
  const char* formatter;
  const char* storedFormatter;  // what InitLogger leaves in the record
  bool json;
  bool milliseconds;
};

class FormatterTest : public LoggerTest, public ::testing::WithParamInterface<FormatterCase> {};

// Only the exact lower-case "json" selects JSON. An empty name, "text" and any other name give
// text, but only "" and "text" give millisecond timestamps, and only "" is rewritten in the
// config, to "text".
TEST_P(FormatterTest, ChoosesTheStandardOutputForm) {
  const FormatterCase& c = GetParam();
  const fs::path file = dir_.Path() / "app.log";
  LoggingConfig config{"info", false, c.formatter, {{file.string(), std::nullopt, std::nullopt}}};
  Init(config);
  EXPECT_EQ(config.StdoutFormatter, c.storedFormatter);
  Info("hello world");

  const auto lines = Lines(out_.Text());
  ASSERT_EQ(lines.size(), 1u);
  if (c.json) {
    EXPECT_THAT(JSONMessages(lines[0]), ElementsAreArray({"hello world"}));
  } else {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kTextLine)) << lines[0];
    // Group 2 of kTextLine is the optional fractional part of the timestamp.
    EXPECT_EQ(m[2].matched, c.milliseconds) << lines[0];
    EXPECT_EQ(m[5], "\"hello world\"");
  }
  // Files are JSON whatever the standard-output form.
  EXPECT_THAT(JSONMessages(ReadFile(file)), ElementsAreArray({"hello world"}));
}

INSTANTIATE_TEST_SUITE_P(Formatters, FormatterTest,
                         ::testing::Values(FormatterCase{"", "text", false, true},
                                           FormatterCase{"text", "text", false, true},
                                           FormatterCase{"json", "json", true, true},
                                           FormatterCase{"JSON", "JSON", false, false},
                                           FormatterCase{"logfmt", "logfmt", false, false}));

// Standard output is disabled, so only the file receives the line. simdjson yields members in
// document order, so the expected key list shows the file form sorting its keys, with @timestamp
// first. Typed fields keep their JSON types (count a number, ok a boolean), and the error field
// holds the error's text.
TEST_F(LoggerTest, FileLineCarriesCallerFieldsAndTypedValues) {
  const fs::path file = dir_.Path() / "app.log";
  LoggingConfig config{"info", true, "", {{file.string(), std::nullopt, std::nullopt}}};
  Init(config);
  SetReportCaller(true);
  const plo::Error err = plo::Error::New("boom");
  // The With chain must stay on the next line, because this value sets the expected "file"
  // position.
  const unsigned line = std::source_location::current().line() + 1;
  With("count", 3).With("ok", true).With("package", "qzamqp").WithError(err).Warn("sent {}", "x");

  const std::string text = ReadFile(file);
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  ASSERT_EQ(parser.parse(text).get(object), simdjson::SUCCESS) << text;
  std::vector<std::string> keys;
  for (auto [key, value] : object) keys.emplace_back(key);
  EXPECT_THAT(keys, ElementsAreArray({"@timestamp", "count", "error", "file", "func", "level",
                                      "message", "ok", "package"}));
  EXPECT_EQ(int64_t(object["count"]), 3);
  EXPECT_EQ(bool(object["ok"]), true);
  EXPECT_EQ(std::string_view(object["error"]), "boom");
  EXPECT_EQ(std::string_view(object["level"]), "warning");
  EXPECT_EQ(std::string_view(object["message"]), "sent x");
  EXPECT_EQ(std::string_view(object["package"]), "qzamqp");
  EXPECT_EQ(std::string_view(object["func"]),
            "plo::log::{anonymous}::LoggerTest_FileLineCarriesCallerFieldsAndTypedValues_Test::"
            "TestBody");
  EXPECT_EQ(std::string_view(object["file"]), fmt::format("{}:{}", __FILE__, line));
  EXPECT_TRUE(
      std::regex_match(std::string(std::string_view(object["@timestamp"])),
                       std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))")));
}

// With a plain file in the parent directory's place, the log file can be neither created nor
// opened. The failing file sink must not stop the standard-output sink from writing.
TEST_F(LoggerTest, AFileThatCannotBeOpenedDoesNotStopOtherSinks) {
  const fs::path blocker = dir_.Path() / "plain";
  std::ofstream(blocker) << "not a directory";
  LoggingConfig config{"info", false, "json", {{(blocker / "app.log").string(), {}, {}}}};
  Init(config);
  Info("still here");
  EXPECT_THAT(JSONMessages(out_.Text()), ElementsAreArray({"still here"}));
}

// Four threads each log 300 entries tagged with thread and seq, and leaving the inner block joins
// the jthreads. Standard output must hold all 1200 lines, each parsing whole as JSON, and the file
// must hold the same (thread, seq) sequence. Each thread's seq must run 0, 1, 2 and on, so no
// entry of a thread is lost or reordered.
TEST_F(LoggerTest, EveryEntryReachesEverySinkWholeAndInTheSameOrder) {
  constexpr int kThreads = 4;
  constexpr int kEntries = 300;
  const fs::path file = dir_.Path() / "app.log";
  LoggingConfig config{"info", false, "json", {{file.string(), {}, {}}}};
  Init(config);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kEntries; ++i) With("thread", t).With("seq", i).Info("entry");
      });
    }
  }
  const auto sequence = [](const std::string& text) {
    std::vector<std::pair<int64_t, int64_t>> seen;
    simdjson::dom::parser parser;
    for (const auto& line : Lines(text)) {
      simdjson::dom::object object;
      EXPECT_EQ(parser.parse(line).get(object), simdjson::SUCCESS) << line;
      seen.emplace_back(int64_t(object["thread"]), int64_t(object["seq"]));
    }
    return seen;
  };
  const auto fromStdout = sequence(out_.Text());
  const auto fromFile = sequence(ReadFile(file));
  ASSERT_EQ(fromStdout.size(), size_t{kThreads * kEntries});
  EXPECT_EQ(fromStdout, fromFile);
  std::vector<int64_t> next(kThreads, 0);
  for (const auto& [thread, seq] : fromStdout) EXPECT_EQ(seq, next[thread]++);
}

// Capture at debug takes the debug entry, with its fields rendered as text and its caller details,
// but not the trace entry.
TEST_F(LoggerTest, CaptureRecordsStructuredEntries) {
  SetReportCaller(true);
  Capture capture(Level::Debug);
  const plo::Error err = plo::Error::New("boom");
  With("n", 7).WithError(err).Debug("value {}", 1);
  Trace("not captured");
  const auto entries = capture.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Level, Level::Debug);
  EXPECT_EQ(entries[0].Message, "value 1");
  EXPECT_EQ(entries[0].FieldText("n"), "7");
  EXPECT_EQ(entries[0].FieldText("error"), "boom");
  EXPECT_EQ(entries[0].Func,
            "plo::log::{anonymous}::LoggerTest_CaptureRecordsStructuredEntries_Test::TestBody");
  EXPECT_THAT(entries[0].File, HasSubstr("log_test.cpp:"));
  EXPECT_EQ(capture.Count("value 1"), 1u);
}

// On the named const base, With copies and leaves base unchanged, while the calls chained on the
// returned temporaries add in place. stored is held by value, as the rvalue overload requires, so
// it stays valid after its full expression.
TEST_F(LoggerTest, ANamedEntryIsNotChangedByAddingFields) {
  Capture capture;
  const Entry base = With("package", "qzamqp");
  base.With("link", "events").WithError(plo::Error::New("boom")).Info("one");
  auto stored = base.With("n", 1).With("m", 2);
  base.Info("two");
  stored.Info("three");
  const auto entries = capture.Entries();
  ASSERT_EQ(entries.size(), 3u);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(entries[0].Fields,
            (Fields{{"package", "qzamqp"}, {"link", "events"}, {"error", "boom"}}));
  EXPECT_EQ(entries[1].Fields, (Fields{{"package", "qzamqp"}}));
  EXPECT_EQ(entries[2].Fields, (Fields{{"package", "qzamqp"}, {"n", "1"}, {"m", "2"}}));
}

// Builds kMaxFields + 1 keys, k0 to k8 with kMaxFields at 8, and the last Add finds the slots full
// and is ignored. entry = entry.With(...) uses the copying overload, so each step copies only the
// fields already set. keys must outlive the entry because fields hold only string_views into it.
TEST_F(LoggerTest, FieldsBeyondTheLimitAreDropped) {
  Capture capture;
  std::vector<std::string> keys;  // the entry refers to them
  for (size_t i = 0; i <= Entry::kMaxFields; ++i) keys.push_back(fmt::format("k{}", i));
  Entry entry;
  for (size_t i = 0; i < keys.size(); ++i) entry = entry.With(keys[i], i);
  entry.Info("many");
  const auto entries = capture.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Fields.size(), Entry::kMaxFields);
}

using LoggerDeathTest = LoggerTest;

// Run inside the death tests' child processes.
[[noreturn]] void FatalToStandardError() {
  // Runs in the death test's child: it points the default sink at the real stderr, where
  // EXPECT_EXIT matches the output, instead of the parent's in-memory stream.
  detail::ResetLogger(stderr);
  With("error", "cause").Fatal("Cannot load configuration");
}

// config is taken by value because InitLoggerTo needs a mutable reference and the tests pass const
// configs. stderr is passed as standard output, so EXPECT_EXIT, which reads the child's standard
// error, sees that sink's output.
[[noreturn]] void FatalWithConfig(LoggingConfig config, std::string_view message) {
  detail::InitLoggerTo(config, stderr);
  Fatal("{}", message);
}

TEST_F(LoggerDeathTest, FatalWritesThenExitsWithStatusOne) {
  EXPECT_EXIT(FatalToStandardError(), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"Cannot load configuration\" error=cause");
}

// Both files receive the fatal line before the child exits; the second takes it through its error
// filter, since fatal is more severe. The parent then reads the files after the child has ended.
TEST_F(LoggerDeathTest, FatalReachesEveryFileBeforeExit) {
  const fs::path first = dir_.Path() / "first.log";
  const fs::path second = dir_.Path() / "second.log";
  const LoggingConfig config{
      "info", false, "text", {{first.string(), {}, {}}, {second.string(), "error", {}}}};
  EXPECT_EXIT(FatalWithConfig(config, "failed to load enumeration files"),
              ::testing::ExitedWithCode(1), "level=fatal msg=\"failed to load enumeration files\"");
  EXPECT_THAT(JSONMessages(ReadFile(first)),
              ElementsAreArray({"failed to load enumeration files"}));
  EXPECT_THAT(JSONMessages(ReadFile(second)),
              ElementsAreArray({"failed to load enumeration files"}));
}

// Whatever the levels, a fatal start-up error is never silent: with standard output on, it is
// written there (standing in: standard error); with it off, to standard error.
TEST_F(LoggerDeathTest, FatalAlwaysReachesTheConsole) {
  struct Case {
    const char* name;
    LoggingConfig config;
  };
  // Each config leaves the console sink below fatal or disabled: empty, misspelt and panic levels,
  // the JSON form, and standard output switched off, where the entry goes to standard error.
  const std::vector<Case> cases = {
      {"empty stdout level", {"", false, "", {}}},
      {"misspelt stdout level", {"debgu", false, "text", {}}},
      {"panic stdout level", {"panic", false, "text", {}}},
      {"json form", {"", false, "json", {}}},
      {"stdout disabled", {"trace", true, "", {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(FatalWithConfig(c.config, "failed to load enumeration files"),
                ::testing::ExitedWithCode(1), "failed to load enumeration files")
        << c.name;
  }
}

// An empty standard-output level and disabled standard output leave only panic enabled, and the
// unfiltered file follows that, so the file stays empty, yet the process still exits with status
// 1. The empty pattern accepts whatever the console sink writes.
TEST_F(LoggerDeathTest, FatalBelowTheOverallLevelStillExits) {
  const fs::path file = dir_.Path() / "app.log";
  const LoggingConfig config{"", true, "", {{file.string(), {}, {}}}};
  EXPECT_EXIT(FatalWithConfig(config, "unseen"), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(ReadFile(file), "");
}

}  // namespace
}  // namespace plo::log
