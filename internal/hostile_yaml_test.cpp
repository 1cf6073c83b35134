// Every YAML file the service reads at start-up, fed what a hostile or broken environment could
// put there: an alias that contains itself, an alias bomb and a file that never ends. Each loader
// must come back with its error, not recurse, eat memory or read forever.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "internal/config.h"
#include "lib/base/testing/error_matchers.h"
#include "lib/base/testing/temp_dir.h"
#include "lib/enumeration/loader.h"
#include "lib/logging/testing/capture.h"
#include "lib/yaml/yaml.h"

namespace plo::config {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kEnumerationHead =
    "version: \"1.0.0\"\nheader: {identifier: m, rollingstock: dorn, version: \"1\"}\n";

// Ten levels of ten aliases as a flow mapping: 10^10 leaves once expanded.
std::string Bomb() {
  std::string doc = "{a0: &a0 [x, x, x, x, x, x, x, x, x, x]";
  for (int level = 1; level < 10; ++level) {
    doc += fmt::format(", a{}: &a{} [", level, level);
    for (int i = 0; i < 10; ++i) doc += fmt::format("{}*a{}", i == 0 ? "" : ", ", level - 1);
    doc += "]";
  }
  return doc + "}";
}

// Ten levels of sub-fields, each holding the one below ten times.
std::string FieldsBomb() {
  std::string doc = std::string(kEnumerationHead) + "fields:\n  - &f0 {name: b, type: boolean}\n";
  for (int level = 1; level < 10; ++level) {
    doc += fmt::format("  - &f{} {{name: b{}, type: booleans, fields: [", level, level);
    for (int i = 0; i < 10; ++i) doc += fmt::format("{}*f{}", i == 0 ? "" : ", ", level - 1);
    doc += "]}\n";
  }
  return doc;
}

// One loader as start-up runs it: the file at path in, the error it ends with out.
using Loader = std::function<Error(const std::string& path)>;

Error LoadConfiguration(const std::string& path) {
  Config config = NewConfig();
  const std::array<std::string, 2> args = {"-config", path};
  return LoadIntoForService(config, "plo_dorn", NewCustomEnvToConfigMapping(), args, {});
}

Error LoadEnumeration(const std::string& path) {
  return ErrorOf(enumeration::ReadFile(enumeration::DefaultReader, path));
}

// The mapping file never stops the start: its loader logs the error and gives an empty map.
Error LoadChannelNameMapping(const std::string& path) {
  Config config = NewConfig();
  config.ChannelNameMapping.ChannelNameMappingFile = path;
  log::Capture capture(log::Level::Error);
  if (!config.MapChannelName().empty()) return Error::New("the map is not empty");
  for (const log::CapturedEntry& entry : capture.Entries()) {
    if (entry.Level == log::Level::Error) return Error::New(entry.Message);
  }
  return {};
}

TEST(HostileYAMLTest, EveryLoaderRefusesCyclesBombsAndEndlessFiles) {
  struct Column {
    std::string name;
    Loader load;
    std::string cycle;
    std::string bomb;
  };
  const std::vector<Column> columns = {
      {"configuration", LoadConfiguration, "loop: &loop [*loop]\n", "bomb: " + Bomb() + "\n"},
      {"enumeration fields", LoadEnumeration,
       std::string(kEnumerationHead) + "fields: &f [{name: a, type: booleans, fields: *f}]\n",
       FieldsBomb()},
      {"enumeration metadata", LoadEnumeration,
       std::string(kEnumerationHead) + "metadata: &m {self: *m}\nfields: []\n",
       std::string(kEnumerationHead) + "metadata: " + Bomb() + "\nfields: []\n"},
      {"channel-name mapping", LoadChannelNameMapping, "&l [{name: a, moraknaam: b}, *l]\n",
       "- {name: a, moraknaam: b, bomb: " + Bomb() + "}\n"},
  };
  struct Row {
    std::string name;
    Error want;
  };
  const std::array<Row, 3> rows = {
      Row{"cycle", yaml::ErrCyclicAlias},
      Row{"bomb", yaml::ErrTooManyNodes},
      Row{"endless file", yaml::ErrTooLarge},
  };
  TempDir dir;
  for (const Column& column : columns) {
    for (const Row& row : rows) {
      std::string path = "/dev/zero";
      if (row.name == "cycle") path = dir.Write("cycle.yml", column.cycle);
      if (row.name == "bomb") path = dir.Write("bomb.yml", column.bomb);
      const Error err = column.load(path);
      EXPECT_THAT(err.Message(), HasSubstr(row.want.Message())) << column.name << ", " << row.name;
    }
  }
}

}  // namespace
}  // namespace plo::config
