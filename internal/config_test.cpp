/*
 * Tests how the configuration is loaded and what the channel-name mapping file yields. TempDirTest
 * writes YAML into a temporary directory and passes that file with -config to LoadIntoForService,
 * together with an environment the test supplies, so the process's own arguments and environment
 * are never read. The tests check the zero configuration, the rule behind CCEthernetValue::IsTrue,
 * the table of mapped variables, the example file, and the order of precedence file < prefixed
 * variable < mapped variable. They also check that conversion errors name the key, that
 * ParseChannelNameMappings keeps what decodes, and, through log::Capture, what MapChannelName
 * logs.
 */
#include "internal/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/base/testing/error_matchers.h"
#include "lib/base/testing/temp_dir.h"
#include "lib/logging/testing/capture.h"

namespace plo::config {
namespace {

using namespace std::chrono_literals;

// The example configuration that ExampleConfiguration loads. Its asserted values have to follow
// any change to that file.
const std::filesystem::path kExampleFile = std::filesystem::path(PLO_EXAMPLES_DIR) / "plo_dorn.yml";

// The tests expect two things derived from this name: the variable prefix PLO_DORN__ and the
// default path /etc/kova/plo_dorn.yml.
constexpr std::string_view kService = "plo_dorn";

class TempDirTest : public testing::Test {
 protected:
  // Returns the path of the written file. Load passes that path as the value of -config.
  std::string Write(const std::string& name, const std::string& content) {
    return dir_.Write(name, content);
  }

  // Loads the YAML text as the configuration file, given with -config, under env.
  Result<Config> Load(const std::string& yaml, const configloader::Environ& env = {}) {
    // Uses the single-dash "-config" form; ExampleConfiguration covers "--config=". Every Load
    // writes to the same file name, so a second Load in a test replaces the first file.
    std::vector<std::string> args{"-config", Write("plo_dorn.yml", yaml)};
    // Loading starts from NewConfig, so keys the YAML leaves out keep their zero values.
    // EmptyFileLeavesEveryKeyZero depends on this.
    Config config = NewConfig();
    if (Error err =
            LoadIntoForService(config, kService, NewCustomEnvToConfigMapping(), args, env)) {
      // A load error becomes a failed Result. Tests then check has_value() and error().Message().
      return Fail(err);
    }
    return config;
  }

  // MapChannelNameTest points ChannelNameMapping.BaseDirectory at this directory.
  TempDir dir_;
};

TEST(NewConfig, EveryFieldIsZeroAndOptionalSectionsAbsent) {
  Config c = NewConfig();
  EXPECT_EQ(c.Server.Port, 0);
  EXPECT_FALSE(c.Metrics.has_value());
  EXPECT_FALSE(c.ChainMonitoring.has_value());
  EXPECT_EQ(c.MeasurementsExpiryDuration, 0ns);
  EXPECT_EQ(c.Features.CCEthernet.Text, "");
  EXPECT_FALSE(c.VQ.Timeout.has_value());
  EXPECT_TRUE(c.Enumerations.Files.empty());
  EXPECT_TRUE(c.JRU.SensitiveData.empty());
}

// The comparison ignores case but not surrounding text. " true" and "true " fail, and so do the
// usual boolean spellings "1", "on", "y" and "t".
TEST(CCEthernetValue, IsTrueOnlyForTrueAndYesInAnyCase) {
  for (const char* text : {"true", "TRUE", "True", "yes", "Yes", "YES", "yEs"}) {
    EXPECT_TRUE(CCEthernetValue{text}.IsTrue()) << text;
  }
  for (const char* text : {"", "1", "on", "y", "t", "ja", " true", "true "}) {
    EXPECT_FALSE(CCEthernetValue{text}.IsTrue()) << text;
  }
}

// Compares for exact equality. Adding or removing a mapped variable means updating this table.
TEST(NewCustomEnvToConfigMapping, HasTheFiveVariables) {
  CustomEnvToConfigMapping want{
      {"AMQP_URL", "amqp.url"},
      {"AMQP_CREDENTIAL", "amqp.credential"},
      {"AMQP_SECRET", "amqp.secret"},
      {"ENUMERATIONS_BASE_DIR", "enumerations.base_directory"},
      {"KOVA_FEATURE_CCETHERNET", "features.cc_ethernet"},
  };
  EXPECT_EQ(NewCustomEnvToConfigMapping(), want);
}

TEST(ExampleConfiguration, LoadsWithEverySection) {
  // The --config= spelling. The environment is empty, so only the file's values count.
  std::vector<std::string> args{"--config=" + kExampleFile.string()};
  Config c = NewConfig();
  Error err = LoadIntoForService(c, kService, NewCustomEnvToConfigMapping(), args, {});
  ASSERT_OK(err);
  EXPECT_EQ(c.Server.Port, 8080);
  ASSERT_TRUE(c.Metrics.has_value());
  // metrics.chainmonitoring is a plain switch, unlike the top-level chainmonitoring section, which
  // is optional.
  EXPECT_TRUE(c.Metrics->ChainMonitoring);
  ASSERT_TRUE(c.Metrics->Prometheus.has_value());
  EXPECT_TRUE(c.Metrics->Prometheus->Enabled);
  EXPECT_EQ(c.Metrics->Prometheus->Port, 9090);
  EXPECT_EQ(c.Logging.StdoutLevel, "info");
  EXPECT_EQ(c.Logging.StdoutFormatter, "text");
  EXPECT_FALSE(c.Logging.DisableStdout);
  ASSERT_TRUE(c.ChainMonitoring.has_value());
  EXPECT_EQ(c.ChainMonitoring->Service, "plo_dorn");
  EXPECT_EQ(c.ChainMonitoring->SpoolDirectory, "/tmp/plo_dorn/spool");
  EXPECT_EQ(c.ChainMonitoring->FlushInterval, 10s);
  EXPECT_EQ(c.ChainMonitoring->AggregationInterval, 1min);
  EXPECT_TRUE(c.Features.CCEthernet.IsTrue());
  EXPECT_EQ(c.VQ.Host, "127.0.0.1");
  EXPECT_EQ(c.VQ.Port, 8090);
  EXPECT_EQ(c.AMQP.Url, "amqp://127.0.0.1:5672");
  EXPECT_EQ(c.Enumerations.BaseDirectory, "examples/enumerations");
  ASSERT_EQ(c.Enumerations.Files.size(), 3U);
  EXPECT_EQ(c.Enumerations.Files[0].Name, "dorn_measurements");
  EXPECT_EQ(c.Enumerations.Files[0].PloType, "measurements");
  EXPECT_EQ(c.Enumerations.Files[0].Frequency, 10s);
  EXPECT_EQ(c.Enumerations.Files[1].Name, "dorn_configurations");
  EXPECT_EQ(c.Enumerations.Files[1].PloType, "measurements");
  EXPECT_EQ(c.Enumerations.Files[2].Name, "dorn_counters");
  EXPECT_EQ(c.Enumerations.Files[2].PloType, "counters");
  EXPECT_EQ(c.RollingStockInformation.Interval, 30s);
  EXPECT_EQ(c.RollingStockInformation.TTL, 60s);
  EXPECT_EQ(c.RollingStockInformation.Measurements.Speeds,
            std::vector<std::string>{"12A1_treinsnelheid"});
  EXPECT_EQ(c.States.NearStop.Measurements.size(), 1U);
  EXPECT_EQ(c.States.DoorLockState.DoorLeftUnlocked, "Door_left_released");
  EXPECT_FALSE(c.States.RollingStockComposition.Endpoint.empty());
  EXPECT_EQ(c.ChannelNameMapping.BaseDirectory, "examples");
  EXPECT_EQ(c.ChannelNameMapping.ChannelNameMappingFile, "channel_name_mapping.yml");
  ASSERT_EQ(c.JRU.SensitiveData.size(), 1U);
  // The entry's name is not asserted; the test only checks that the file's single range covers at
  // least one bit.
  const SensitiveDataConfig& range = c.JRU.SensitiveData.begin()->second;
  EXPECT_GT(range.SizeInBits, 0U);
}

using LoadIntoForServiceTest = TempDirTest;

// yaml is the scalar written after "cc_ethernet: ", env is the environment, wantText is the text
// that ends up stored, and wantTrue is the expected IsTrue() result.
struct CCEthernetCase {
  std::string yaml;
  configloader::Environ env;
  std::string wantText;
  bool wantTrue;
};

// Cases print as their yaml, not as bytes.
void PrintTo(const CCEthernetCase& tc, std::ostream* out) {
  *out << testing::PrintToString(tc.yaml);
}

class CCEthernetFromFile : public TempDirTest,
                           public testing::WithParamInterface<CCEthernetCase> {};

// The stored text is what the YAML scalar resolves to, not what was written. Any
// KOVA_FEATURE_CCETHERNET value in env replaces it.
TEST_P(CCEthernetFromFile, FollowsYaml12AndTheVariable) {
  auto got = Load("features:\n  cc_ethernet: " + GetParam().yaml + "\n", GetParam().env);
  ASSERT_OK(got);
  EXPECT_EQ(got->Features.CCEthernet.Text, GetParam().wantText);
  EXPECT_EQ(got->Features.CCEthernet.IsTrue(), GetParam().wantTrue);
}

// Unquoted true resolves to "1" and is false, whereas 'true' keeps its text and is true. Unquoted
// yes and on stay as written: yes is true and on is false. KOVA_FEATURE_CCETHERNET=TRUE overrides
// the file and is true. A variable that is set but empty still overrides, leaving "" and false.
INSTANTIATE_TEST_SUITE_P(
    Values, CCEthernetFromFile,
    testing::Values(CCEthernetCase{"true", {}, "1", false}, CCEthernetCase{"yes", {}, "yes", true},
                    CCEthernetCase{"'true'", {}, "true", true},
                    CCEthernetCase{"on", {}, "on", false},
                    CCEthernetCase{"true", {"KOVA_FEATURE_CCETHERNET=TRUE"}, "TRUE", true},
                    CCEthernetCase{"yes", {"KOVA_FEATURE_CCETHERNET="}, "", false}));

// With all three sources set, the mapped AMQP_URL wins over PLO_DORN__AMQP__URL, which in turn
// wins over the file. The second load drops the mapped variable to show that the prefixed one
// still beats the file.
TEST_F(LoadIntoForServiceTest, AmqpUrlOverridesFileAndPrefixedVariable) {
  auto got = Load("amqp:\n  url: amqp://file\n",
                  {"PLO_DORN__AMQP__URL=amqp://prefixed", "AMQP_URL=amqp://mapped"});
  ASSERT_OK(got);
  EXPECT_EQ(got->AMQP.Url, "amqp://mapped");

  got = Load("amqp:\n  url: amqp://file\n", {"PLO_DORN__AMQP__URL=amqp://prefixed"});
  ASSERT_OK(got);
  EXPECT_EQ(got->AMQP.Url, "amqp://prefixed");
}

// The prefix is matched in upper case only. The lower-case variable is ignored and the file's 8080
// stays.
TEST_F(LoadIntoForServiceTest, PrefixedPortOverridesFileLowerCasePrefixIgnored) {
  auto got = Load("server:\n  port: 8080\n", {"PLO_DORN__SERVER__PORT=8081"});
  ASSERT_OK(got);
  EXPECT_EQ(got->Server.Port, 8081);

  got = Load("server:\n  port: 8080\n", {"plo_dorn__server__port=8081"});
  ASSERT_OK(got);
  EXPECT_EQ(got->Server.Port, 8080);
}

// A bare number is read as nanoseconds: "interval: 5" is 5ns, so seconds need the "s" unit.
TEST_F(LoadIntoForServiceTest, BareNumberIntervalIsNanoseconds) {
  auto got = Load("states:\n  near_stop:\n    interval: 5\n");
  ASSERT_OK(got);
  EXPECT_EQ(got->States.NearStop.Interval, 5ns);

  got = Load("states:\n  near_stop:\n    interval: 5s\n");
  ASSERT_OK(got);
  EXPECT_EQ(got->States.NearStop.Interval, 5s);
}

// The variable's single value replaces the file's list [X, Y]; it does not add to it.
TEST_F(LoadIntoForServiceTest, SingleVariableValueReplacesTheFilesList) {
  auto got = Load("states:\n  near_stop:\n    measurements: [X, Y]\n",
                  {"PLO_DORN__STATES__NEAR_STOP__MEASUREMENTS=A"});
  ASSERT_OK(got);
  EXPECT_EQ(got->States.NearStop.Measurements, std::vector<std::string>{"A"});
}

// An empty file is not an error and unrelated variables are ignored. The second load shows that
// mapped variables alone can fill keys.
TEST_F(LoadIntoForServiceTest, EmptyFileLeavesEveryKeyZero) {
  auto got = Load("", {"UNRELATED=1"});
  ASSERT_OK(got);
  EXPECT_EQ(got->Server.Port, 0);
  EXPECT_FALSE(got->Metrics.has_value());
  EXPECT_FALSE(got->ChainMonitoring.has_value());
  EXPECT_FALSE(got->Features.CCEthernet.IsTrue());

  got = Load("", {"KOVA_FEATURE_CCETHERNET=yes", "ENUMERATIONS_BASE_DIR=/enum"});
  ASSERT_OK(got);
  EXPECT_TRUE(got->Features.CCEthernet.IsTrue());
  EXPECT_EQ(got->Enumerations.BaseDirectory, "/enum");
}

// Some keys are optional and some are not. The metrics section is present even though prometheus
// is absent. An explicit "timeout: 0s" gives a present zero, which differs from the absent
// circuit_breaker_timeout. The hexadecimal 0x10 is read as 16.
TEST_F(LoadIntoForServiceTest, OptionalKeysAndSectionsAreAbsentOrPresent) {
  auto got = Load(R"(
metrics:
  chainmonitoring: false
vq:
  timeout: 0s
logging:
  log_files:
    - filename: /var/log/a.log
    - filename: /var/log/b.log
      level_filter: debug
      size_limit_in_mb: 0x10
)");
  ASSERT_OK(got);
  ASSERT_TRUE(got->Metrics.has_value());
  EXPECT_FALSE(got->Metrics->Prometheus.has_value());
  EXPECT_FALSE(got->ChainMonitoring.has_value());
  EXPECT_EQ(got->VQ.Timeout, std::optional<std::chrono::nanoseconds>(0ns));
  EXPECT_FALSE(got->VQ.CircuitBreakerTimeout.has_value());
  ASSERT_EQ(got->Logging.LogFiles.size(), 2U);
  EXPECT_FALSE(got->Logging.LogFiles[0].LevelFilter.has_value());
  EXPECT_FALSE(got->Logging.LogFiles[0].SizeLimitInMB.has_value());
  EXPECT_EQ(got->Logging.LogFiles[1].LevelFilter, std::optional<std::string>("debug"));
  EXPECT_EQ(got->Logging.LogFiles[1].SizeLimitInMB, std::optional<int64_t>(16));
}

// Map keys appear in variable names in upper case, so ...__SENSITIVE_DATA__A__... targets entry
// "a". Its 0b111 (7) replaces the file's 3, and the quoted "0x10" is read as 16. Fields that entry
// "b" leaves out stay zero.
TEST_F(LoadIntoForServiceTest, SensitiveDataIsADictionaryOfRanges) {
  auto got = Load(R"(
jru:
  sensitive_data:
    a: {byte_offset: 1, bit_offset: 2, size_in_bits: 3}
    b: {byte_offset: "0x10"}
)",
                  {"PLO_DORN__JRU__SENSITIVE_DATA__A__SIZE_IN_BITS=0b111"});
  ASSERT_OK(got);
  ASSERT_EQ(got->JRU.SensitiveData.size(), 2U);
  EXPECT_EQ(got->JRU.SensitiveData["a"].ByteOffset, 1U);
  EXPECT_EQ(got->JRU.SensitiveData["a"].BitOffset, 2U);
  EXPECT_EQ(got->JRU.SensitiveData["a"].SizeInBits, 7U);
  EXPECT_EQ(got->JRU.SensitiveData["b"].ByteOffset, 16U);
}

// The cases cover a word given for a number, an unparsable duration arriving from a variable, a
// negative value for an unsigned field, and "yes" for a bool, which fails here although
// cc_ethernet, being text, accepts it. For a map entry, the key named in the message goes down to
// the entry, for example jru.sensitive_data.a.
TEST_F(LoadIntoForServiceTest, UnconvertibleValueIsAnErrorNamingTheKey) {
  struct Case {
    std::string yaml;
    configloader::Environ env;
    std::string key;
  };
  for (const Case& c : std::vector<Case>{
           {"server:\n  port: http\n", {}, "server.port"},
           {"", {"PLO_DORN__STATES__NEAR_STOP__INTERVAL=soon"}, "states.near_stop.interval"},
           {"jru:\n  sensitive_data:\n    a: {size_in_bits: -1}\n", {}, "jru.sensitive_data.a"},
           {"features:\n  vq_client_disabled: yes\n", {}, "features.vq_client_disabled"},
       }) {
    auto got = Load(c.yaml, c.env);
    ASSERT_FALSE(got.has_value()) << c.yaml;
    EXPECT_NE(got.error().Message().find(c.key), std::string::npos) << got.error().Message();
  }
}

// The first document is an unclosed flow sequence. The second is a top-level list where a mapping
// is required.
TEST_F(LoadIntoForServiceTest, InvalidYamlIsAnError) {
  EXPECT_FALSE(Load("server: [\n").has_value());
  EXPECT_FALSE(Load("- a list\n").has_value());
}

// With no arguments, the default path is read. The test is skipped on machines where that file
// exists, and the error must name the path.
TEST(LoadIntoForService, WithoutOptionTheDefaultPathIsRead) {
  if (std::filesystem::exists("/etc/kova/plo_dorn.yml")) GTEST_SKIP() << "default file exists";
  Config c = NewConfig();
  Error err = LoadIntoForService(c, kService, NewCustomEnvToConfigMapping(), {}, {});
  ASSERT_THAT(err, ::testing::Not(IsOk()));
  EXPECT_NE(err.Message().find("/etc/kova/plo_dorn.yml"), std::string::npos) << err.Message();
}

struct ParseCase {
  std::string name;
  std::string content;
  std::vector<std::pair<std::string, std::string>> want;  // (Name, MorakName) in order
  // A case with an error but no known place expects 0 here. An empty list means no error is
  // expected at all.
  std::vector<int> wantErrorLines;  // each error's line as data, in order (0: none)
};

// Cases print as their name, not as bytes.
void PrintTo(const ParseCase& tc, std::ostream* out) { *out << tc.name; }

class ParseChannelNameMappingsTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseChannelNameMappingsTest, KeepsWhatDecodes) {
  auto [mappings, err] = ParseChannelNameMappings(GetParam().content);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& m : mappings) got.emplace_back(m.Name, m.MorakName);
  EXPECT_EQ(got, GetParam().want);
  EXPECT_EQ(static_cast<bool>(err), !GetParam().wantErrorLines.empty()) << err.Message();
  std::vector<int> lines;
  // Each cause is one element that failed to decode, and Place().Line is the line where it starts.
  for (const Error& part : err.Causes()) lines.push_back(part.Place().Line);
  EXPECT_EQ(lines, GetParam().wantErrorLines) << err.Message();
}

INSTANTIATE_TEST_SUITE_P(
    Files, ParseChannelNameMappingsTest,
    testing::Values(
        ParseCase{"Empty", "", {}, {}},
        ParseCase{"Elements",
                  "- name: A\n  moraknaam: a\n- moraknaam: b\n  name: B\n  other: x\n",
                  {{"A", "a"}, {"B", "b"}},
                  {}},
        ParseCase{"ScalarsAsWritten",
                  "- name: yes\n  moraknaam: 012\n- name: ~\n  moraknaam: 'x'\n",
                  {{"yes", "012"}, {"", "x"}},
                  {}},
        ParseCase{"BadElementsLeftOut",
                  "- name: A\n  moraknaam: a\n- just text\n- [x]\n- name: C\n  moraknaam: c\n",
                  {{"A", "a"}, {"C", "c"}},
                  {3, 4}},
        ParseCase{"BadFieldLeftEmpty", "- name: [x]\n  moraknaam: a\n", {{"", "a"}}, {1}},
        ParseCase{"NotAList", "name: A\n", {}, {1}},
        // yaml-cpp's own text names the line.
        ParseCase{"SyntaxError", "- name: A\n  moraknaam: [\n", {}, {0}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

class MapChannelNameTest : public TempDirTest {
 protected:
  // Only the file name varies between tests; the base directory is always the test's temporary
  // directory.
  Config WithMappingFile(const std::string& file) {
    Config c = NewConfig();
    c.ChannelNameMapping.BaseDirectory = dir_.Path().string() + "/";
    c.ChannelNameMapping.ChannelNameMappingFile = file;
    return c;
  }
  // Messages of the entries at level, each cut to its first n characters.
  static std::vector<std::string> Messages(const log::Capture& capture, log::Level level,
                                           size_t n) {
    std::vector<std::string> out;
    for (const auto& e : capture.Entries()) {
      if (e.Level == level) out.push_back(e.Message.substr(0, n));
    }
    return out;
  }
};

// The read prefix is logged when the file cannot be read. The parse prefix is logged when its
// content does not decode, whether wholly or partly.
constexpr std::string_view kReadError = "Error while reading channellist mapping file: ";
constexpr std::string_view kParseError = "Error while unmarshalling channellist mapping file: ";

// M1 appears twice, and the later CH3 replaces CH1. The resulting map is logged once, in the form
// map[key:value ...] with keys in order.
TEST_F(MapChannelNameTest, LaterDuplicateMorakNameWins) {
  Write("map.yml",
        "- name: CH1\n  moraknaam: M1\n- name: CH2\n  moraknaam: M2\n"
        "- name: CH3\n  moraknaam: M1\n");
  log::Capture capture(log::Level::Debug);
  MorakToChannelNameMap got = WithMappingFile("map.yml").MapChannelName();
  EXPECT_EQ(got, (MorakToChannelNameMap{{"M1", "CH3"}, {"M2", "CH2"}}));
  EXPECT_EQ(capture.Count("morakChannelmap: map[M1:CH3 M2:CH2]"), 1U);
  EXPECT_TRUE(Messages(capture, log::Level::Error, kReadError.size()).empty());
}

// A missing file gives exactly one read error, and the empty map is still logged.
TEST_F(MapChannelNameTest, MissingFileLogsAndGivesEmptyMap) {
  log::Capture capture(log::Level::Debug);
  MorakToChannelNameMap got = WithMappingFile("none.yml").MapChannelName();
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(Messages(capture, log::Level::Error, kReadError.size()),
            std::vector<std::string>{std::string(kReadError)});
  EXPECT_EQ(capture.Count("morakChannelmap: map[]"), 1U);
}

// The scalar element is dropped and a single parse error is logged, while both good elements are
// kept.
TEST_F(MapChannelNameTest, PartiallyBadFileLogsAndKeepsTheGoodElements) {
  Write("map.yml", "- name: CH1\n  moraknaam: M1\n- not a mapping\n- name: CH2\n  moraknaam: M2\n");
  log::Capture capture(log::Level::Debug);
  MorakToChannelNameMap got = WithMappingFile("map.yml").MapChannelName();
  EXPECT_EQ(got, (MorakToChannelNameMap{{"M1", "CH1"}, {"M2", "CH2"}}));
  EXPECT_EQ(Messages(capture, log::Level::Error, kParseError.size()),
            std::vector<std::string>{std::string(kParseError)});
}

// A syntax error discards even the element before it, so the map is empty.
TEST_F(MapChannelNameTest, InvalidYamlLogsAndGivesEmptyMap) {
  Write("map.yml", "- name: CH1\n  moraknaam: [\n");
  log::Capture capture(log::Level::Debug);
  EXPECT_TRUE(WithMappingFile("map.yml").MapChannelName().empty());
  EXPECT_EQ(Messages(capture, log::Level::Error, kParseError.size()),
            std::vector<std::string>{std::string(kParseError)});
}

}  // namespace
}  // namespace plo::config
