/*
 * Tests the loader in two ways: with MemoryFiles, an in-memory reader, for ReadFile and
 * RetrieveByType, and with real files in a TempDir for LoadEnumerationFiles. log::Capture collects
 * log entries, so the tests can check which failures were logged and what each entry's error field
 * holds. The cases cover open, parse, validation and close outcomes, configuration order and type
 * filtering, the all-or-nothing rule per type, joined errors, and the example files.
 */
#include "lib/enumeration/loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "lib/base/testing/error_matchers.h"
#include "lib/base/testing/temp_dir.h"
#include "lib/logging/testing/capture.h"

namespace plo::enumeration {
namespace {

namespace fs = std::filesystem;

// Produces a file that passes Validate. The header version is quoted so it stays the text '1', and
// the identifier varies so tests can tell the loaded files apart.
std::string ValidFile(std::string_view identifier) {
  return fmt::format(
      "version: 1.0.0\nheader:\n  identifier: {}\n  rollingstock: dorn\n  version: '1'\n"
      "fields:\n  - name: a\n    type: uint\n",
      identifier);
}

// Serves files from memory; records the paths it was asked for and can fail the close.
class MemoryFiles {
 public:
  std::map<std::string, std::string> files;
  std::vector<std::string> opened;
  bool failClose = false;

  // The lambda captures this, so the MemoryFiles object must outlive every reader it returns. Each
  // path is recorded before the lookup, so opened also lists paths that were missing. Keys must
  // match the joined paths exactly.
  EnumerationFilesReader Reader() {
    return [this](const std::string& path) -> Result<std::unique_ptr<ReadCloser>> {
      opened.push_back(path);
      auto it = files.find(path);
      if (it == files.end()) return Fail(Error::New("open " + path + ": not found"));
      // Each open gets a fresh stream over a copy of the content, and the current failClose value
      // is fixed at open time.
      return std::make_unique<MemoryStream>(it->second, failClose);
    };
  }

 private:
  class MemoryStream : public ReadCloser {
   public:
    MemoryStream(const std::string& content, bool failClose)
        : stream_(content), failClose_(failClose) {}
    std::istream& Stream() override { return stream_; }
    Error Close() override { return failClose_ ? Error::New("close failed") : Error(); }

   private:
    std::istringstream stream_;
    bool failClose_;
  };
};

// Four outcomes from one reader: a successful read, an open error passed through unchanged, a
// parse error prefixed with "unmarshalling error: " and carrying its line, and a validation error
// returned unchanged.
TEST(ReadFileTest, OutcomesOfOpenParseAndValidate) {
  MemoryFiles memory;
  memory.files["/ok.yaml"] = ValidFile("ok");
  memory.files["/bad.yaml"] = "version: 1.0.0\nfieldz: []\n";
  memory.files["/old.yaml"] =
      "version: 1.0.1\nheader: {identifier: a, rollingstock: b, version: c}\n";

  auto ok = ReadFile(memory.Reader(), "/ok.yaml");
  ASSERT_OK(ok);
  EXPECT_EQ(ok->Header.Identifier, "ok");

  auto missing = ReadFile(memory.Reader(), "/missing.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open /missing.yaml: not found");

  auto bad = ReadFile(memory.Reader(), "/bad.yaml");
  ASSERT_FALSE(bad);
  // rfind with position 0 returns 0 only when the message begins with the expected prefix.
  EXPECT_EQ(bad.error().Message().rfind("unmarshalling error: line 2: field fieldz", 0), 0U)
      << bad.error().Message();

  auto old = ReadFile(memory.Reader(), "/old.yaml");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().Message(), "validation failure, only version 1.0.0 is supported");
}

// The read still succeeds; exactly one Error-level entry is logged, and its error field holds the
// close error text.
TEST(ReadFileTest, CloseFailureIsLoggedAndDoesNotFailTheRead) {
  MemoryFiles memory;
  memory.files["/ok.yaml"] = ValidFile("ok");
  memory.failClose = true;
  log::Capture capture;
  EXPECT_TRUE(ReadFile(memory.Reader(), "/ok.yaml"));
  ASSERT_EQ(capture.Count("failed to close enumeration file"), 1U);
  EXPECT_EQ(capture.Entries().front().Level, log::Level::Error);
  EXPECT_EQ(capture.Entries().front().FieldText("error"), "close failed");
}

TEST(RetrieveByTypeTest, LoadsOnlyTheTypeInConfigurationOrder) {
  MemoryFiles memory;
  memory.files["/e/m2.yaml"] = ValidFile("m2");
  memory.files["/e/m1.yaml"] = ValidFile("m1");
  memory.files["/e/c.yaml"] = ValidFile("c");
  memory.files["/e/conf.yaml"] = ValidFile("train_configurations_v1");
  // The counters and configurations entries must be skipped without being opened. "/m1.yaml"
  // checks that a leading slash still lands below /e. The third member of each entry is not read
  // by RetrieveByType.
  const Enumerations enumerations{"/e",
                                  {{"m2.yaml", "measurements", {}},
                                   {"c.yaml", "counters", {}},
                                   {"conf.yaml", "configurations", {}},
                                   {"/m1.yaml", "measurements", {}}}};

  auto files = RetrieveByType(memory.Reader(), enumerations, "measurements");
  ASSERT_OK(files);
  ASSERT_EQ(files->size(), 2U);
  EXPECT_EQ((*files)[0].Header.Identifier, "m2");
  EXPECT_EQ((*files)[1].Header.Identifier, "m1");
  // Files come back in configuration order, m2 before m1, and opened shows that no other type's
  // file was touched.
  EXPECT_EQ(memory.opened, (std::vector<std::string>{"/e/m2.yaml", "/e/m1.yaml"}));

  // The type comparison is case-sensitive, so "Measurements" matches no entry and gives the
  // not-found sentinel.
  auto measurements = RetrieveByType(memory.Reader(), enumerations, "Measurements");
  ASSERT_FALSE(measurements);
  EXPECT_EQ(measurements.error().Message(),
            "no valid enumeration files were found: type Measurements");
  EXPECT_THAT(measurements, IsError(ErrNoEnumerationFilesFound));
}

// a.yaml is valid, b.yaml is missing and c.yaml fails validation ("version: 2"). The whole type
// fails, a's record is discarded, and both bad names are listed in configuration order, each
// logged once.
TEST(RetrieveByTypeTest, OneUnreadableFileFailsTheWholeType) {
  MemoryFiles memory;
  memory.files["/e/a.yaml"] = ValidFile("a");
  memory.files["/e/c.yaml"] = "version: 2\n";
  const Enumerations enumerations{"/e",
                                  {{"a.yaml", "measurements", {}},
                                   {"b.yaml", "measurements", {}},
                                   {"c.yaml", "measurements", {}}}};
  log::Capture capture;
  auto files = RetrieveByType(memory.Reader(), enumerations, "measurements");
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().Message(), "failed to read enumeration files: [b.yaml c.yaml]");
  EXPECT_THAT(files, IsError(ErrEnumerationReadFailed));
  EXPECT_EQ(capture.Count("failed to read file 'b.yaml'"), 1U);
  EXPECT_EQ(capture.Count("failed to read file 'c.yaml'"), 1U);
  for (const auto& entry : capture.Entries()) {
    if (entry.Message == "failed to read file 'c.yaml'") {
      EXPECT_EQ(entry.Level, log::Level::Error);
      EXPECT_EQ(entry.FieldText("error"), "validation failure, only version 1.0.0 is supported");
    }
  }
}

// Reads real files through DefaultReader. A file with an empty fields list is valid, and the
// duration given in the first entry does not affect loading.
TEST(LoadEnumerationFilesTest, RealFilesOfBothTypes) {
  TempDir dir;
  dir.Write("m.yaml", ValidFile("m"));
  dir.Write("c.yaml", ValidFile("c"));
  dir.Write("empty.yaml",
            "version: 1.0.0\nheader: {identifier: e, rollingstock: r, version: v}\n"
            "fields: []\n");
  const Enumerations enumerations{dir.Path().string(),
                                  {{"m.yaml", "measurements", std::chrono::seconds(5)},
                                   {"c.yaml", "counters", {}},
                                   {"empty.yaml", "measurements", {}}}};
  LoadedEnumerations loaded = LoadEnumerationFiles(enumerations);
  ASSERT_OK(loaded.Error);
  ASSERT_EQ(loaded.Measurements.size(), 2U);
  EXPECT_EQ(loaded.Measurements[0].Header.Identifier, "m");
  EXPECT_TRUE(loaded.Measurements[1].Fields.empty());
  ASSERT_EQ(loaded.Counters.size(), 1U);
  EXPECT_EQ(loaded.Counters[0].Header.Identifier, "c");
}

// The configurations entry's broken content would fail its type if it were read; no log entry
// proves it was never opened.
TEST(LoadEnumerationFilesTest, AConfigurationsTypeEntryIsNeverLoaded) {
  TempDir dir;
  dir.Write("m.yaml", ValidFile("m"));
  dir.Write("c.yaml", ValidFile("c"));
  // Loading it would fail the whole start-up: its content is not an enumeration file.
  dir.Write("conf.yaml", "not: [an enumeration file\n");
  const Enumerations enumerations{dir.Path().string(),
                                  {{"m.yaml", "measurements", {}},
                                   {"conf.yaml", "configurations", {}},
                                   {"c.yaml", "counters", {}}}};
  log::Capture capture;
  LoadedEnumerations loaded = LoadEnumerationFiles(enumerations);
  ASSERT_OK(loaded.Error);
  ASSERT_EQ(loaded.Measurements.size(), 1U);
  EXPECT_EQ(loaded.Measurements[0].Header.Identifier, "m");
  ASSERT_EQ(loaded.Counters.size(), 1U);
  EXPECT_EQ(loaded.Counters[0].Header.Identifier, "c");
  EXPECT_EQ(capture.Count("failed to read file 'conf.yaml'"), 0U);
}

// m2.yaml is missing, so it fails at open with the system's message. dir.yaml is a directory: it
// opens, but reading fails inside Parse. m1.yaml is valid, yet measurements comes back empty under
// the all-or-nothing rule. Counters has no entry. The two errors are joined one per line, and both
// sentinels stay detectable in the joined error.
TEST(LoadEnumerationFilesTest, ErrorsOfBothTypesAreJoined) {
  TempDir dir;
  dir.Write("m1.yaml", ValidFile("m1"));
  fs::create_directory(dir.Path() / "dir.yaml");
  const Enumerations enumerations{dir.Path().string(),
                                  {{"m1.yaml", "measurements", {}},
                                   {"m2.yaml", "measurements", {}},
                                   {"dir.yaml", "measurements", {}}}};
  log::Capture capture;
  LoadedEnumerations loaded = LoadEnumerationFiles(enumerations);
  EXPECT_TRUE(loaded.Measurements.empty());
  EXPECT_TRUE(loaded.Counters.empty());
  EXPECT_EQ(loaded.Error.Message(),
            "failed to parse enumeration files for measurements: failed to read enumeration files: "
            "[m2.yaml dir.yaml]\n"
            "failed to parse enumeration files for counters: no valid enumeration files were "
            "found: type counters");
  EXPECT_THAT(loaded.Error, IsError(ErrEnumerationReadFailed));
  EXPECT_THAT(loaded.Error, IsError(ErrNoEnumerationFilesFound));
  for (const auto& entry : capture.Entries()) {
    if (entry.Message == "failed to read file 'm2.yaml'") {
      EXPECT_EQ(entry.FieldText("error"),
                "open " + (dir.Path() / "m2.yaml").string() + ": No such file or directory");
    }
    if (entry.Message == "failed to read file 'dir.yaml'") {
      EXPECT_EQ(entry.FieldText("error").rfind(
                    "unmarshalling error: failed to read the enumeration file: ", 0),
                0U);
    }
  }
  EXPECT_EQ(capture.Count("failed to read file 'dir.yaml'"), 1U);
}

// The example entries have no file extension. The second measurements entry's identifier contains
// "configurations", but because it is configured as measurements it is loaded and validated like
// any other.
TEST(LoadEnumerationFilesTest, ExampleFilesLoad) {
  const Enumerations enumerations{PLO_EXAMPLE_ENUMERATIONS_DIR,
                                  {{"dorn_measurements", "measurements", std::chrono::seconds(1)},
                                   {"dorn_configurations", "measurements", {}},
                                   {"dorn_counters", "counters", {}}}};
  LoadedEnumerations loaded = LoadEnumerationFiles(enumerations);
  ASSERT_OK(loaded.Error);
  ASSERT_EQ(loaded.Measurements.size(), 2U);
  EXPECT_EQ(loaded.Measurements[0].Header.Identifier, "dorn_measurements");
  EXPECT_NE(loaded.Measurements[1].Header.Identifier.find("configurations"), std::string::npos);
  ASSERT_EQ(loaded.Counters.size(), 1U);
  EXPECT_EQ(loaded.Counters[0].Header.Identifier, "dorn_counters");
}

}  // namespace
}  // namespace plo::enumeration
