/*
 * Tests the layered loader against an in-memory FileTree and explicit environment lists, decoding
 * into a small record tree whose Describe methods name each field's key. A table checks which
 * layer wins for a URL and a port. Further tests cover list and duration text from variables, the
 * empty prefix, empty and overriding files, skipped and joined file failures, and conversion
 * errors naming the key. The last tests run LoadInto on real temporary files and check
 * ProcessEnviron.
 */
#include "lib/configloader/loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/base/testing/error_matchers.h"
#include "lib/base/testing/temp_dir.h"

namespace plo::configloader {
namespace {

using namespace std::chrono_literals;

struct Server {
  int64_t port = 0;
  template <typename V>
  void Describe(V& v) {
    v("port", port);
  }
};

struct Amqp {
  std::string url;
  std::string secret;
  template <typename V>
  void Describe(V& v) {
    v("url", url);
    v("secret", secret);
  }
};

struct NearStop {
  std::chrono::nanoseconds interval{};
  std::vector<std::string> measurements;
  template <typename V>
  void Describe(V& v) {
    v("interval", interval);
    v("measurements", measurements);
  }
};

struct Root {
  Server server;
  Amqp amqp;
  NearStop nearStop;
  std::string plain;
  template <typename V>
  void Describe(V& v) {
    v("server", server);
    v("amqp", amqp);
    // The key is "near_stop" while the field is nearStop, so variables for it begin
    // SVC__NEAR_STOP__.
    v("near_stop", nearStop);
    v("plain", plain);
  }
};

// Plain names mapped to dotted keys; they form the top layer in every test that passes this table.
const CustomEnvToConfigMapping kMapping{{"AMQP_URL", "amqp.url"}, {"AMQP_SECRET", "amqp.secret"}};

// Covers each case LoadFile tells apart: a full document, an empty one that becomes an empty
// dictionary, a list root that is rejected, a syntax error, and a file that changes only the port.
const FileTree kFiles{
    {"/etc/svc.yml",
     "server:\n  port: 8080\namqp:\n  url: amqp://file\nnear_stop:\n  interval: 5s\n"
     "  measurements: [X, Y]\n"},
    {"/etc/empty.yml", ""},
    {"/etc/list.yml", "- a\n"},
    {"/etc/bad.yml", "server: [\n"},
    {"/etc/override.yml", "server:\n  port: 9000\n"},
};

// Defaults to the mapping table and the prefix "svc", so prefixed variables in these tests begin
// "SVC__".
Result<Root> Load(const std::vector<std::string>& paths, const Environ& env,
                  const CustomEnvToConfigMapping* mapping = &kMapping,
                  std::string_view prefix = "svc") {
  Root root;
  if (Error err = LoadIntoMultiple(root, prefix, &kFiles, paths, mapping, env)) return Fail(err);
  return root;
}

TEST(LoadIntoMultiple, ReadsTheFile) {
  auto got = Load({"/etc/svc.yml"}, {});
  ASSERT_OK(got);
  EXPECT_EQ(got->server.port, 8080);
  EXPECT_EQ(got->amqp.url, "amqp://file");
  EXPECT_EQ(got->nearStop.interval, 5s);
  EXPECT_EQ(got->nearStop.measurements, (std::vector<std::string>{"X", "Y"}));
}

struct PrecedenceCase {
  std::string name;
  Environ env;
  std::string wantUrl;
  int64_t wantPort;
};

// Cases print as their name, not as bytes.
void PrintTo(const PrecedenceCase& tc, std::ostream* out) { *out << tc.name; }

class Precedence : public testing::TestWithParam<PrecedenceCase> {};

TEST_P(Precedence, MappedVariablesOverPrefixedOverFile) {
  auto got = Load({"/etc/svc.yml"}, GetParam().env);
  ASSERT_OK(got);
  EXPECT_EQ(got->amqp.url, GetParam().wantUrl);
  EXPECT_EQ(got->server.port, GetParam().wantPort);
}

// MappedWinsBeforeOrAfter and MappedWinsAfter list the same two variables in both orders, showing
// that the layer order decides, not the environment order. KeyPartsAreLowerCased shows that only
// the prefix must be upper case. EmptyDerivedKeySkipped shows that "SVC__" alone sets nothing.
INSTANTIATE_TEST_SUITE_P(
    Layers, Precedence,
    testing::Values(
        PrecedenceCase{"FileOnly", {"UNRELATED=1"}, "amqp://file", 8080},
        PrecedenceCase{"Prefixed",
                       {"SVC__AMQP__URL=amqp://prefixed", "SVC__SERVER__PORT=8081"},
                       "amqp://prefixed",
                       8081},
        PrecedenceCase{"MappedWinsBeforeOrAfter",
                       {"AMQP_URL=amqp://mapped", "SVC__AMQP__URL=amqp://prefixed"},
                       "amqp://mapped",
                       8080},
        PrecedenceCase{"MappedWinsAfter",
                       {"SVC__AMQP__URL=amqp://prefixed", "AMQP_URL=amqp://mapped"},
                       "amqp://mapped",
                       8080},
        PrecedenceCase{"LowerCasePrefixIgnored", {"svc__server__port=8081"}, "amqp://file", 8080},
        PrecedenceCase{"MixedCasePrefixIgnored", {"Svc__SERVER__PORT=8081"}, "amqp://file", 8080},
        PrecedenceCase{
            "SingleUnderscoreIsNotTheSeparator", {"SVC_SERVER__PORT=8081"}, "amqp://file", 8080},
        PrecedenceCase{"KeyPartsAreLowerCased", {"SVC__Server__Port=8082"}, "amqp://file", 8082},
        PrecedenceCase{"MappedNameIsCaseSensitive", {"amqp_url=amqp://lower"}, "amqp://file", 8080},
        PrecedenceCase{"EmptyMappedVariableSetsEmptyText", {"AMQP_URL="}, "", 8080},
        PrecedenceCase{"ValueMayContainEquals", {"AMQP_URL=amqp://h/?a=b"}, "amqp://h/?a=b", 8080},
        PrecedenceCase{"EmptyDerivedKeySkipped", {"SVC__=x"}, "amqp://file", 8080}),
    [](const testing::TestParamInfo<PrecedenceCase>& info) { return info.param.name; });

// Merge replaces anything that is not a dictionary, so the variable's text, decoded as the
// one-element list {"A"}, replaces the file's [X, Y] instead of adding to it.
TEST(LoadIntoMultiple, PrefixedListVariableReplacesTheFilesList) {
  auto got = Load({"/etc/svc.yml"}, {"SVC__NEAR_STOP__MEASUREMENTS=A"});
  ASSERT_OK(got);
  EXPECT_EQ(got->nearStop.measurements, std::vector<std::string>{"A"});
}

// Text is decoded as a duration: "1m30s" is 60s plus 30s, which is 90s.
TEST(LoadIntoMultiple, PrefixedTextDurationIsParsed) {
  auto got = Load({"/etc/svc.yml"}, {"SVC__NEAR_STOP__INTERVAL=1m30s"});
  ASSERT_OK(got);
  EXPECT_EQ(got->nearStop.interval, 90s);
}

TEST(LoadIntoMultiple, WithoutMappingPlainVariablesAreIgnored) {
  auto got = Load({"/etc/svc.yml"}, {"AMQP_URL=amqp://mapped"}, nullptr);
  ASSERT_OK(got);
  EXPECT_EQ(got->amqp.url, "amqp://file");
}

// With the empty prefix every name is a key, so PLAIN sets plain and SERVER__PORT sets
// server.port.
TEST(LoadIntoMultiple, EmptyPrefixTakesEveryVariable) {
  auto got = Load({"/etc/empty.yml"}, {"PLAIN=p", "SERVER__PORT=1"}, nullptr, "");
  ASSERT_OK(got);
  EXPECT_EQ(got->plain, "p");
  EXPECT_EQ(got->server.port, 1);
}

TEST(LoadIntoMultiple, EmptyFileLeavesZeroValues) {
  auto got = Load({"/etc/empty.yml"}, {});
  ASSERT_OK(got);
  EXPECT_EQ(got->server.port, 0);
  EXPECT_EQ(got->amqp.url, "");
}

// The second file's dictionary merges into the first's, replacing the port and keeping the URL it
// does not mention.
TEST(LoadIntoMultiple, LaterFilesOverrideEarlierOnes) {
  auto got = Load({"/etc/svc.yml", "/etc/override.yml"}, {});
  ASSERT_OK(got);
  EXPECT_EQ(got->server.port, 9000);
  EXPECT_EQ(got->amqp.url, "amqp://file");
}

TEST(LoadIntoMultiple, FailingPathsAreSkippedWhenAnotherLoads) {
  auto got = Load({"/etc/missing.yml", "/etc/bad.yml", "/etc/svc.yml"}, {});
  ASSERT_OK(got);
  EXPECT_EQ(got->server.port, 8080);
}

// Three paths fail for three reasons (absent, bad syntax, list root); the prefixed port variable
// is never applied because loading fails first.
TEST(LoadIntoMultiple, NoLoadablePathJoinsTheFailures) {
  auto got = Load({"/etc/missing.yml", "/etc/bad.yml", "/etc/list.yml"}, {"SVC__SERVER__PORT=1"});
  ASSERT_FALSE(got.has_value());
  const std::string& text = got.error().Message();
  EXPECT_NE(text.find("/etc/missing.yml"), std::string::npos) << text;
  EXPECT_NE(text.find("/etc/bad.yml"), std::string::npos) << text;
  EXPECT_NE(text.find("/etc/list.yml"), std::string::npos) << text;
  // Two newlines for three failures: the joined message puts each failure on its own line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

// The text "eighty" cannot become an integer, and the error quotes the dotted key.
TEST(LoadIntoMultiple, UnconvertibleVariableIsAnErrorNamingTheKey) {
  auto got = Load({"/etc/svc.yml"}, {"SVC__SERVER__PORT=eighty"});
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Message().find("'server.port'"), std::string::npos)
      << got.error().Message();
}

class TempDirTest : public testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    return dir_.Write(name, content);
  }
  TempDir dir_;
};

using LoadInto = TempDirTest;

TEST_F(LoadInto, ReadsTheRealFileSystem) {
  std::string path = Write("svc.yml", "server:\n  port: 7\n");
  Root root;
  Error err = configloader::LoadInto(root, "svc", path, &kMapping, {"AMQP_URL=amqp://mapped"});
  ASSERT_OK(err);
  EXPECT_EQ(root.server.port, 7);
  EXPECT_EQ(root.amqp.url, "amqp://mapped");
}

TEST_F(LoadInto, MissingFileIsAnError) {
  Root root;
  Error err =
      configloader::LoadInto(root, "svc", (dir_.Path() / "none.yml").string(), &kMapping, {});
  ASSERT_THAT(err, ::testing::Not(IsOk()));
  EXPECT_NE(err.Message().find("none.yml"), std::string::npos) << err.Message();
}

// A directory path reaches real file reading, which fails; with one path, that failure is the
// result.
TEST_F(LoadInto, DirectoryIsAnError) {
  Root root;
  Error err = configloader::LoadInto(root, "svc", dir_.Path().string(), &kMapping, {});
  EXPECT_THAT(err, ::testing::Not(IsOk()));
}

TEST(ProcessEnviron, ListsTheProcessVariables) {
  // The value contains '=', so finding the exact entry shows that the whole text after the first
  // '=' is kept. The variable is removed afterwards so that other tests do not see it.
  ASSERT_EQ(setenv("CONFIGLOADER_TEST_VARIABLE", "v=1", 1), 0);
  Environ env = ProcessEnviron();
  EXPECT_NE(std::find(env.begin(), env.end(), "CONFIGLOADER_TEST_VARIABLE=v=1"), env.end());
  unsetenv("CONFIGLOADER_TEST_VARIABLE");
}

}  // namespace
}  // namespace plo::configloader
