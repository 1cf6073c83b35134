/*
 * Checks the command-line parser through a table of argument lists, each with the outcome and the
 * path or error fragment it must give. It also checks the default path and the exact usage text.
 * Death tests run the exiting wrapper and match its standard error against a regular expression. A
 * last test reads the process's own arguments.
 */
#include "lib/configloader/flag.h"

#include <gtest/gtest.h>

namespace plo::configloader {
namespace {

using Outcome = ConfigFlagOutcome;

// What DefaultConfigFilePath must return for the service name that every test here passes.
constexpr const char* kDefault = "/etc/kova/plo_dorn.yml";

struct FlagCase {
  std::string name;
  std::vector<std::string> args;
  Outcome outcome;
  std::string path;   // for Outcome::Path
  // Matched as a substring of the error message, so the cases need not repeat whole messages.
  std::string error;  // a part of the error, for Outcome::Error
};

// Cases print as their name, not as bytes.
void PrintTo(const FlagCase& tc, std::ostream* out) { *out << tc.name; }

class ParseConfigFlagTest : public testing::TestWithParam<FlagCase> {};

// Asserting the outcome first limits the path and error checks to the kind of result they belong
// to; the message is printed when the outcome differs.
TEST_P(ParseConfigFlagTest, Parses) {
  const FlagCase& c = GetParam();
  ConfigFlagResult got = ParseConfigFlag("plo_dorn", c.args);
  ASSERT_EQ(got.Outcome, c.outcome) << got.Error.Message();
  if (c.outcome == Outcome::Path) {
    EXPECT_EQ(got.Path, c.path);
  }
  if (c.outcome == Outcome::Error) {
    EXPECT_NE(got.Error.Message().find(c.error), std::string::npos) << got.Error.Message();
  }
}

// The last argument names each instance after its case, so names must be unique and made only of
// letters, digits and underscores. EmptyValue shows that "-config=" sets the empty path rather
// than the default. StopsAtFirstNonOption shows that "-unknown" after "run" is never reached.
// ThreeDashes and EqualsWithoutName reach the bad-syntax check.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ParseConfigFlagTest,
    testing::Values(
        FlagCase{"NoArguments", {}, Outcome::Path, kDefault, ""},
        FlagCase{"OneDashNextArgument", {"-config", "/a.yml"}, Outcome::Path, "/a.yml", ""},
        FlagCase{"TwoDashesNextArgument", {"--config", "/a.yml"}, Outcome::Path, "/a.yml", ""},
        FlagCase{"OneDashEquals", {"-config=/a.yml"}, Outcome::Path, "/a.yml", ""},
        FlagCase{"TwoDashesEquals", {"--config=/a=b.yml"}, Outcome::Path, "/a=b.yml", ""},
        FlagCase{"EmptyValue", {"-config="}, Outcome::Path, "", ""},
        FlagCase{"ValueMayLookLikeAnOption", {"-config", "-x"}, Outcome::Path, "-x", ""},
        FlagCase{"LastOccurrenceWins",
                 {"-config", "/a.yml", "--config=/b.yml"},
                 Outcome::Path,
                 "/b.yml",
                 ""},
        FlagCase{"StopsAtFirstNonOption",
                 {"-config=/a.yml", "run", "-unknown", "-config=/b.yml"},
                 Outcome::Path,
                 "/a.yml",
                 ""},
        FlagCase{"SingleDashIsANonOption", {"-", "-config=/b.yml"}, Outcome::Path, kDefault, ""},
        FlagCase{"DoubleDashEndsOptions", {"--", "-unknown"}, Outcome::Path, kDefault, ""},
        FlagCase{"ShortHelp", {"-h"}, Outcome::Help, "", ""},
        FlagCase{"Help", {"-help"}, Outcome::Help, "", ""},
        FlagCase{"LongHelp", {"--help"}, Outcome::Help, "", ""},
        FlagCase{"HelpAfterConfig", {"-config", "/a.yml", "-h"}, Outcome::Help, "", ""},
        FlagCase{"UnknownOption", {"-port=1"}, Outcome::Error, "", "not defined: -port"},
        FlagCase{"OptionNameIsCaseSensitive",
                 {"-Config=/a.yml"},
                 Outcome::Error,
                 "",
                 "not defined: -Config"},
        FlagCase{"MissingArgument", {"-config"}, Outcome::Error, "", "needs an argument: -config"},
        FlagCase{"ThreeDashes", {"---config=/a.yml"}, Outcome::Error, "", "bad flag syntax"},
        FlagCase{"EqualsWithoutName", {"-=x"}, Outcome::Error, "", "bad flag syntax"}),
    [](const testing::TestParamInfo<FlagCase>& info) { return info.param.name; });

// Ties the default path to the service name with the yml extension.
TEST(DefaultConfigFilePath, UsesTheServiceNameAndYml) {
  EXPECT_EQ(DefaultConfigFilePath("plo_dorn"), kDefault);
}

// The usage text is compared whole, so any change to spacing, tabs or quoting in ConfigFlagUsage
// must be made here too.
TEST(ConfigFlagUsage, NamesTheProgramOptionDescriptionAndDefault) {
  EXPECT_EQ(ConfigFlagUsage("plo_dorn", "plo_dorn"),
            "Usage of plo_dorn:\n  -config string\n    \tpath to the configuration file (default "
            "\"/etc/kova/plo_dorn.yml\")\n");
  // Another program about the service's configuration names itself, and the service's default.
  EXPECT_EQ(ConfigFlagUsage("plo_dorn", "plo_dorn-check"),
            "Usage of plo_dorn-check:\n  -config string\n    \tpath to the configuration file "
            "(default \"/etc/kova/plo_dorn.yml\")\n");
}

// Without help or an error, the wrapper returns the parsed path and the process goes on.
TEST(GetConfigFilePathFromFlag, ReturnsThePath) {
  std::vector<std::string> args{"--config", "/x.yml"};
  EXPECT_EQ(GetConfigFilePathFromFlag("plo_dorn", args), "/x.yml");
}

// EXPECT_EXIT runs the call in a child process and matches the pattern against its standard error;
// the parentheses are escaped because the pattern is a regular expression.
TEST(GetConfigFilePathFromFlagDeathTest, HelpPrintsUsageAndExitsZero) {
  std::vector<std::string> args{"--help"};
  EXPECT_EXIT(GetConfigFilePathFromFlag("plo_dorn", args), testing::ExitedWithCode(kExitHelp),
              "path to the configuration file \\(default \"/etc/kova/plo_dorn.yml\"\\)");
}

// The pattern needs the error line first, then any text up to the option name in the usage text.
TEST(GetConfigFilePathFromFlagDeathTest, UnknownOptionPrintsErrorAndUsageAndExitsTwo) {
  std::vector<std::string> args{"-verbose"};
  EXPECT_EXIT(GetConfigFilePathFromFlag("plo_dorn", args), testing::ExitedWithCode(kExitUsageError),
              "flag provided but not defined: -verbose\n(.|\n)*-config");
}

TEST(GetConfigFilePathFromFlagDeathTest, MissingArgumentExitsTwo) {
  std::vector<std::string> args{"-config"};
  EXPECT_EXIT(GetConfigFilePathFromFlag("plo_dorn", args), testing::ExitedWithCode(kExitUsageError),
              "flag needs an argument: -config");
}

// Relies on the test binary's name appearing only in its own path, the element that ProcessArgs
// drops.
TEST(ProcessArgs, ReadsTheProcessCommandLineWithoutTheProgramName) {
  // The test runner may be started with filters and other options; none is the program name.
  std::vector<std::string> args = ProcessArgs();
  for (const std::string& arg : args)
    EXPECT_EQ(arg.find("plo_configloader_test"), std::string::npos);
}

}  // namespace
}  // namespace plo::configloader
