#include "cmd/plo_dorn_check/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/testing/read_file.h"
#include "lib/base/testing/temp_dir.h"

namespace plo::check {

// Findings print as the tool prints them.
void PrintTo(const Finding& finding, std::ostream* out) { *out << FormatFinding(finding); }

namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kExamples = PLO_EXAMPLES_DIR;

void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The example configuration, its relative directories made absolute.
std::string ExampleConfiguration() {
  std::string text = ReadFile(kExamples + "/plo_dorn.yml");
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"base_directory: examples/enumerations",
            "base_directory: " + kExamples + "/enumerations"},
           {"base_directory: examples\n", "base_directory: " + kExamples + "\n"}}) {
    const size_t at = text.find(from);
    if (at == std::string::npos) ADD_FAILURE() << "the example no longer holds " << from;
    text.replace(at, from.size(), to);
  }
  return text;
}

// The line (from 1) of the first occurrence of needle in text.
int LineOf(const std::string& text, const std::string& needle) {
  const size_t at = text.find(needle);
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + at, '\n'));
}

const configloader::Environ kTrain = {"KOVA_RSU_TYPE=dorn", "KOVA_RSU_NR=2401"};

struct Expected {
  std::string source;   // "@" stands for the configuration file, "@:N" for its line N; "": any
  std::string message;  // a part of the message
  bool fatal;
};

struct Case {
  std::string name;
  std::vector<std::pair<std::string, std::string>> edits;  // replace the first `from` by `to`
  configloader::Environ extraEnv;
  std::vector<Expected> expected;
  bool anyFatal;
};

// Cases print as their name, not as bytes.
void PrintTo(const Case& tc, std::ostream* out) { *out << tc.name; }

class CheckConfigurationTest : public ::testing::TestWithParam<Case> {};

TEST_P(CheckConfigurationTest, Finds) {
  const Case& c = GetParam();
  TempDir dir;
  const std::string path = (dir.Path() / "plo_dorn.yml").string();
  std::string text = ExampleConfiguration();
  for (const auto& [from, to] : c.edits) {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  }
  WriteText(path, text);
  configloader::Environ env = kTrain;
  env.insert(env.end(), c.extraEnv.begin(), c.extraEnv.end());

  const std::vector<Finding> findings = CheckConfiguration(path, env);

  std::string listed;
  for (const Finding& f : findings) listed += FormatFinding(f) + "\n";
  for (const Expected& e : c.expected) {
    std::string source = e.source;
    if (source.starts_with("@")) source = path + source.substr(1);
    EXPECT_THAT(
        findings,
        Contains(AllOf(
            Field(&Finding::Source,
                  source.empty() ? ::testing::_ : ::testing::Matcher<const std::string&>(source)),
            Field(&Finding::Message, HasSubstr(e.message)), Field(&Finding::Fatal, e.fatal))))
        << "findings:\n"
        << listed;
  }
  EXPECT_EQ(std::ranges::any_of(findings, [](const Finding& f) { return f.Fatal; }), c.anyFatal)
      << listed;
}

std::string At(const std::string& needle) {
  return "@:" + std::to_string(LineOf(ExampleConfiguration(), needle));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckConfigurationTest,
    ::testing::ValuesIn(std::vector<Case>{
        {"example", {}, {}, {}, false},
        {"feautres",
         {{"features:", "feautres:"}},
         {},
         {{At("features:"), "unknown key \"feautres\" is ignored, did you mean \"features\"?",
           false},
          {"@", "features.cc_ethernet is \"\", not \"true\" or \"yes\"", true}},
         true},
        {"prot",
         {{"  port: 8080", "  prot: 8080"}},
         {},
         {{At("  port: 8080"), "unknown key \"server.prot\" is ignored, did you mean \"port\"?",
           false},
          {At("server:"), "server.port is 0: a port must be 1 to 65535", true}},
         true},
        {"measurement_expiry_duration",
         {{"measurements_expiry_duration: 30s", "measurement_expiry_duration: 30s"}},
         {},
         {{At("measurements_expiry_duration"), "did you mean \"measurements_expiry_duration\"?",
           false},
          {"@", "measurements_expiry_duration is not above zero", true}},
         true},
        {"stdout_levle",
         {{"stdout_level: info", "stdout_levle: info"}},
         {},
         {{At("stdout_level"), "did you mean \"stdout_level\"?", false},
          {At("logging:"), "logging.stdout_level: not a valid log level: \"\"", false}},
         false},
        {"unknown key far from any known one",
         {{"server:", "server:\n  completely_else: 1"}},
         {},
         {{"", "unknown key \"server.completely_else\" is ignored", false}},
         false},
        {"unknown key from a variable",
         {},
         {"PLO_DORN__SERVER__PROT=8081"},
         {{"PLO_DORN__SERVER__PROT",
           "unknown key \"server.prot\" is ignored, did you mean "
           "\"port\"?",
           false}},
         false},
        {"port above 65535",
         {{"  port: 8080", "  port: 70000"}},
         {},
         {{At("  port: 8080"), "server.port is 70000", true}},
         true},
        {"port from a variable",
         {},
         {"PLO_DORN__METRICS__PROMETHEUS__PORT=0"},
         {{"PLO_DORN__METRICS__PROMETHEUS__PORT", "metrics.prometheus.port is 0", true}},
         true},
        {"value that does not decode",
         {{"  port: 8080", "  port: eighty"}},
         {},
         {{At("  port: 8080"), "decoding 'server.port'", true}},
         true},
        {"zero expiry",
         {{"measurements_expiry_duration: 30s", "measurements_expiry_duration: 0s"}},
         {},
         {{At("measurements_expiry_duration"), "measurements_expiry_duration is not above zero",
           true}},
         true},
        {"unknown level of a log file",
         {{"log_files: []", "log_files: [{filename: /tmp/x.log, level_filter: loud}]"}},
         {},
         {{At("log_files"), "logging.log_files[0].level_filter: not a valid log level", false}},
         false},
        {"cc_ethernet not true",
         {{"cc_ethernet: \"yes\"", "cc_ethernet: true"}},
         {},
         {{At("cc_ethernet"), "features.cc_ethernet is \"1\"", true}},
         true},
        {"cc_ethernet set by its variable",
         {{"cc_ethernet: \"yes\"", "cc_ethernet: no"}},
         {"KOVA_FEATURE_CCETHERNET=YES"},
         {},
         false},
        {"near stop with two measurements",
         {{"[Velocity_below_5_kmph]", "[Velocity_below_5_kmph, Other]"}},
         {},
         {{At("[Velocity_below_5_kmph]"), "expected exactly 1 needed measurement", true}},
         true},
        {"near stop unchecked without the VQ client",
         {{"[Velocity_below_5_kmph]", "[]"},
          {"vq_client_disabled: false", "vq_client_disabled: true"}},
         {},
         {},
         false},
        {"VQ host without port",
         {{"  port: 8090", "  timeout_s: 3"}},
         {},
         {{At("vq:"), "port cannot be zero", true},
          {At("  port: 8090"), "unknown key \"vq.timeout_s\"", false}},
         true},
        {"VQ timeout of zero",
         {{"timeout: 1s ", "timeout: 0s "}},
         {},
         {{At("timeout: 1s "), "vq.timeout is 0s: the request timeout must be above zero", true}},
         true},
        {"VQ timeout below zero from a variable",
         {},
         {"PLO_DORN__VQ__TIMEOUT=-1s"},
         {{"PLO_DORN__VQ__TIMEOUT", "vq.timeout is -1s", true}},
         true},
        {"JRU range of size 0",
         {{"size_in_bits: 32", "size_in_bits: 0"}},
         {},
         {{At("size_in_bits"), "jru.sensitive_data.driver_id.size_in_bits is 0", true}},
         true},
        {"no chain monitoring section",
         {{"chainmonitoring:\n  service: plo_dorn", "chainmonitoring_off:\n  service: plo_dorn"}},
         {},
         {{"@", "config cannot be nil", true}},
         true},
        {"outbox directory missing",
         {},
         {"PLO_DORN__OUTBOX__ENABLED=true", "PLO_DORN__OUTBOX__DIRECTORY=/nonexistent/outbox",
          "PLO_DORN__OUTBOX__MAX_SIZE_IN_MB=16"},
         {{"", "directory /nonexistent/outbox does not exist", true},
          {"", "the service ends at start (\"cannot open outbox\")", true}},
         true},
        {"enumeration file missing",
         {{"name: dorn_counters", "name: dorn_countres"}},
         {},
         {{kExamples + "/enumerations/dorn_countres", "No such file or directory", true}},
         true},
        {"no counters file",
         {{"plo_type: counters", "plo_type: counter"}},
         {},
         {{At("  files:"), "no enumeration file of plo_type \"counters\"", true}},
         true},
        {"duration without unit",
         {{"frequency: 10s", "frequency: 10"}},
         {},
         {{At("frequency: 10s"),
           "enumerations.files[0].frequency is 10: a number without unit counts as nanoseconds; "
           "did you mean 10s?",
           true},
          {At("frequency: 10s"),
           "enumerations.files[0].frequency is 10ns: a periodic interval must be at least 1ms: "
           "the service ends at start (\"configured duration out of range\")",
           true}},
         true},
        {"duration without unit where the service starts anyway",
         {},
         {"PLO_DORN__AMQP__SEND_TIMEOUT=5"},
         {{"PLO_DORN__AMQP__SEND_TIMEOUT", "amqp.send_timeout is 5: a number without unit", true}},
         true},
        {"amqps with an IP address",
         {},
         {"AMQP_URL=amqps://u:hunter2@127.0.0.1:5671"},
         {{"AMQP_URL",
           "amqp.url: amqps://u:xxxxx@127.0.0.1:5671 names the broker by its IP address "
           "127.0.0.1: TLS checks the broker's certificate against host names only; use the host "
           "name the certificate is issued for: the service ends at start",
           true}},
         true},
        {"amqps with an IPv6 address in the file",
         {{R"(url: "amqp://127.0.0.1:5672")", R"(url: "amqps://[::1]:5671")"}},
         {},
         {{At("url: \"amqp://"), "by its IP address [::1]", true}},
         true},
        {"amqps with a host name", {}, {"AMQP_URL=amqps://broker.train:5671"}, {}, false},
        {"zero frequency",
         {{"frequency: 10s", "frequency: 0s"}},
         {},
         {{At("frequency: 10s"), "enumerations.files[0].frequency is 0s", true}},
         true},
        {"negative state interval",
         {{"interval: 5s", "interval: -5s"}},
         {},
         {{At("interval: 5s"), "states.external_display_text.interval is -5s", true}},
         true},
        {"disabled state task without interval",
         {{"disabled: false\n    endpoint: /api/v1/states/external-display-text\n    interval: 5s",
           "disabled: true\n    endpoint: /api/v1/states/external-display-text\n    interval: 0s"}},
         {},
         {},
         false},
        {"zero rolling-stock information interval",
         {{"interval: 30s", "interval: 0s"}},
         {},
         {{At("interval: 30s"), "rollingstock_information.interval is 0s", true}},
         true},
        {"time-to-live of 0",
         {{"ttl: 60s", "ttl: 0s"}},
         {},
         {{At("ttl: 60s"),
           "rollingstock_information.ttl is 0s: a time-to-live must be 1ms to 49 days", true}},
         true},
        {"time-to-live above 49 days",
         {{"ttl: 60s", "ttl: 1200h"}},
         {},
         {{At("ttl: 60s"), "rollingstock_information.ttl is 4320000s", true}},
         true},
        {"flush interval without unit",
         {},
         {"PLO_DORN__CHAINMONITORING__FLUSH_INTERVAL=10"},
         {{"PLO_DORN__CHAINMONITORING__FLUSH_INTERVAL", "chainmonitoring.flush_interval is 10ns",
           true}},
         true},
        {"yes for a boolean",
         {{"vq_client_disabled: false", "vq_client_disabled: yes"}},
         {},
         {{At("vq_client_disabled"), "cannot parse \"yes\" as boolean: write true or false", true}},
         true},
        {"relative enumeration directory missing",
         {{"base_directory: " + kExamples + "/enumerations", "base_directory: no/enumerations"}},
         {},
         {{At("base_directory: " + kExamples + "/enumerations"),
           "enumerations.base_directory \"no/enumerations\" is not a directory (No such file or "
           "directory); a relative path resolves against the working directory (here " +
               std::filesystem::current_path().string() + "; / for the systemd unit)",
           true}},
         true},
        {"enumeration directory from its variable is a file",
         {},
         {"ENUMERATIONS_BASE_DIR=" + kExamples + "/plo_dorn.yml"},
         {{"ENUMERATIONS_BASE_DIR",
           "enumerations.base_directory \"" + kExamples + "/plo_dorn.yml\" is not a directory",
           true}},
         true},
        {"malformed YAML",
         {{"server:\n", "server: [\n"}},
         {},
         {{"@", "the service ends at start", true}},
         true},
    }),
    [](const auto& info) {
      std::string name = info.param.name;
      std::ranges::replace_if(
          name, [](char ch) { return !std::isalnum(ch); }, '_');
      return name;
    });

TEST(CheckTrainTest, NamesMissingAndUnsupportedVariables) {
  TempDir dir;
  const std::string path = (dir.Path() / "plo_dorn.yml").string();
  WriteText(path, ExampleConfiguration());
  const struct {
    configloader::Environ env;
    std::vector<std::string> sources;
  } cases[] = {
      {{}, {"KOVA_RSU_TYPE", "KOVA_RSU_NR"}},
      {{"KOVA_RSU_TYPE=DORN"}, {"KOVA_RSU_NR"}},
      {{"KOVA_RSU_TYPE=VIRM", "KOVA_RSU_NR=2401"}, {"KOVA_RSU_TYPE"}},
      {{"KOVA_RSU_TYPE=dornx2", "KOVA_RSU_NR=2401"}, {}},
      // Counted as missing, as the service does.
      {{"KOVA_RSU_TYPE=DORN", "KOVA_RSU_NR="}, {"KOVA_RSU_NR"}},
      {{"KOVA_RSU_TYPE=DORN", "KOVA_RSU_NR=24O1"}, {"KOVA_RSU_NR"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sources;
    for (const Finding& f : CheckConfiguration(path, c.env)) {
      if (f.Fatal) sources.push_back(f.Source);
    }
    EXPECT_EQ(sources, c.sources);
  }
}

// The environment file the package installs, as systemd reads it: it names no train, so the
// unit stops at the check until the operator sets both variables.
TEST(CheckTrainTest, PackagedEnvironmentFileNamesNoTrain) {
  TempDir dir;
  const std::string path = (dir.Path() / "plo_dorn.yml").string();
  WriteText(path, ExampleConfiguration());
  configloader::Environ env;
  std::istringstream lines(ReadFile(PLO_PACKAGING_DIR "/plo_dorn.default"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && !line.starts_with("#")) env.push_back(line);
  }
  std::vector<std::string> sources;
  for (const Finding& f : CheckConfiguration(path, env)) {
    if (f.Fatal) sources.push_back(f.Source);
  }
  EXPECT_EQ(sources, (std::vector<std::string>{"KOVA_RSU_TYPE", "KOVA_RSU_NR"}));
}

TEST(UsageTest, NamesTheCheckAndTheServicesFile) {
  const std::string usage = Usage();
  EXPECT_THAT(usage, ::testing::StartsWith("Usage of plo_dorn-check:\n  -config string\n"));
  EXPECT_THAT(usage, HasSubstr("(default \"/etc/kova/plo_dorn.yml\")"));
  EXPECT_THAT(usage, HasSubstr("-version"));
}

// Whatever the file holds or is, the check names it and says the service would not start.
TEST(CheckBadFileTest, ReportsWithoutCrashing) {
  TempDir dir;
  const std::filesystem::path base = dir.Path();
  std::string junk;
  for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 131 + 7) % 256);
  std::string deep(100000, '[');
  const struct {
    std::string name;
    std::string content;
    bool directory;  // the path is a directory
  } cases[] = {
      {"missing", "", false},
      {"binary", junk, false},
      {"deep", deep, false},
      {"tab", "server:\n\tport: 1\n", false},
      {"directory", "", true},
      {"list", "- a\n- b\n", false},
      {"huge", std::string(16 << 20, '#'), false},
  };
  for (const auto& c : cases) {
    const std::string path = (base / c.name).string();
    if (c.directory) {
      std::filesystem::create_directory(path);
    } else if (c.name != "missing") {
      WriteText(path, c.content);
    }
    const std::vector<Finding> findings = CheckConfiguration(path, kTrain);
    EXPECT_THAT(findings,
                Contains(AllOf(Field(&Finding::Source, path), Field(&Finding::Fatal, true))))
        << c.name;
    for (const Finding& f : findings) {
      EXPECT_THAT(FormatFinding(f), Not(HasSubstr("\n"))) << c.name;
    }
  }
}

TEST(CheckEnumerationTest, NamesFieldsNoBuilderConverts) {
  TempDir dir;
  const std::filesystem::path enumerations = dir.Path() / "enumerations";
  std::filesystem::copy(kExamples + "/enumerations", enumerations);
  const std::string measurements = (enumerations / "dorn_measurements").string();
  std::string text = ReadFile(measurements);
  text +=
      "  - name: price\n    type: decimal64\n"
      "  - name: mood\n    type: feeling\n"
      "  - name: flags\n    type: booleans\n    fields:\n      - name: a\n        type: int\n";
  WriteText(measurements, text);
  const std::string path = (dir.Path() / "plo_dorn.yml").string();
  WriteText(path, ExampleConfiguration());
  configloader::Environ env = kTrain;
  env.push_back("ENUMERATIONS_BASE_DIR=" + enumerations.string());

  const std::vector<Finding> findings = CheckConfiguration(path, env);

  const struct {
    std::string needle;
    std::string message;
  } cases[] = {
      {"name: price", "field 'price' of type 'decimal64'"},
      {"name: mood", "unsupported field type feeling"},
      {"name: flags", "booleans can only contain boolean type fields, not int"},
  };
  for (const auto& c : cases) {
    const std::string source = fmt::format("{}:{}", measurements, LineOf(text, c.needle));
    EXPECT_THAT(findings, Contains(AllOf(Field(&Finding::Source, source),
                                         Field(&Finding::Message, HasSubstr(c.message)),
                                         Field(&Finding::Fatal, true))))
        << c.needle;
  }
}

}  // namespace
}  // namespace plo::check
