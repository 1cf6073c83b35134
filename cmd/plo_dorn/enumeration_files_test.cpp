/*
 * Tests how loaded enumeration files are split and deduplicated and how a file's frequency is
 * found. Files are told apart by their header version, so a test can see which of two duplicates
 * was kept.
 */
#include "cmd/plo_dorn/enumeration_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/testing/error_matchers.h"
#include "lib/logging/testing/capture.h"

namespace plo::entry {
namespace {

using enumeration::EnumerationV1;

// A file told apart from others with the same identifier by its header version.
EnumerationV1 File(std::string identifier, std::string version = "1") {
  EnumerationV1 file;
  file.Header.Identifier = std::move(identifier);
  file.Header.Version = std::move(version);
  return file;
}

std::vector<std::string> Names(const std::vector<EnumerationV1>& files) {
  std::vector<std::string> names;
  // "identifier@version" shows which copy of a duplicate survived.
  for (const auto& f : files) names.push_back(f.Header.Identifier + "@" + f.Header.Version);
  return names;
}

// Files are sorted by the marker in their identifier, and no warning is logged when no identifier
// repeats.
TEST(SplitEnumerationFilesTest, DividesByIdentifierInLoadedOrder) {
  log::Capture capture;
  auto files = SplitEnumerationFiles(
      {.Measurements = {File("m1"), File("train_configurations_v1"), File("m2")},
       .Counters = {File("c")},
       .Error = {}});
  EXPECT_EQ(Names(files.Measurements), (std::vector<std::string>{"m1@1", "m2@1"}));
  EXPECT_EQ(Names(files.Configurations), (std::vector<std::string>{"train_configurations_v1@1"}));
  EXPECT_EQ(Names(files.Counters), (std::vector<std::string>{"c@1"}));
  // Nothing is logged when no identifier repeats.
  EXPECT_TRUE(capture.Entries().empty());
}

// Duplicates are removed within each list, and the later copy replaces the earlier one in place.
TEST(SplitEnumerationFilesTest, AFileListedTwiceIsKeptOnceTheLaterWinning) {
  log::Capture capture;
  auto files = SplitEnumerationFiles(
      {.Measurements = {File("m1", "a"), File("m2"), File("m1", "b"), File("x_configurations", "a"),
                        File("x_configurations", "b")},
       .Counters = {File("c", "a"), File("c", "b")},
       .Error = {}});
  // m1 keeps its first place before m2 but carries version b from its later copy.
  EXPECT_EQ(Names(files.Measurements), (std::vector<std::string>{"m1@b", "m2@1"}));
  EXPECT_EQ(Names(files.Configurations), (std::vector<std::string>{"x_configurations@b"}));
  EXPECT_EQ(Names(files.Counters), (std::vector<std::string>{"c@b"}));
  for (std::string_view id : {"m1", "x_configurations", "c"}) {
    const std::string message =
        fmt::format("enumeration file '{}' is listed more than once, using the later one", id);
    // Exactly one warning for each duplicated identifier, one in each of the three lists.
    EXPECT_EQ(capture.Count(message), 1U) << message;
  }
  for (const auto& entry : capture.Entries()) EXPECT_EQ(entry.Level, log::Level::Warning);
}

TEST(FindEnumerationFileFrequencyTest, FirstEntryNamedLikeTheIdentifier) {
  // "m" is listed twice, at indexes 1 and 2.
  const enumeration::Enumerations enumerations{"/e",
                                               {{"c", "counters", std::chrono::seconds(0)},
                                                {"m", "measurements", std::chrono::seconds(1)},
                                                {"m", "measurements", std::chrono::seconds(5)}}};
  auto frequency = FindEnumerationFileFrequency(enumerations, "m");
  ASSERT_OK(frequency);
  // Index 1's frequency of 1s is returned, not the later 5s.
  EXPECT_EQ(frequency->Value, std::chrono::seconds(1));
  EXPECT_EQ(frequency->Key, "enumerations.files[1].frequency");
  auto missing = FindEnumerationFileFrequency(enumerations, "x");
  // An unknown identifier yields an error, not a zero frequency.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "no enumeration file with identifier 'x' found");
}

}  // namespace
}  // namespace plo::entry
