#include "lib/logging/rotating_file_sink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "lib/base/testing/temp_dir.h"
#include "lib/logging/log.h"
#include "lib/logging/logger.h"
#include "lib/logging/test_util.h"

namespace plo::log::internal {
namespace {

namespace fs = std::filesystem;
using ::plo::TempDir;
using testing::Lines;
using testing::ReadFile;

// Entries are logged through the process-wide logger with the sink as its only sink, so the
// sink sees exactly the lines the service would write.
class RotatingFileSinkTest : public ::testing::Test {
 protected:
  void TearDown() override { ResetLogger(stderr); }

  fs::path Path() const { return dir_.path() / "logs" / "app.log"; }

  void Use(uint64_t maxBytes) {
    Configure(Level::Info,
              {{Level::Info, Form::JSON, std::make_shared<RotatingFileSink>(Path(), maxBytes)}});
  }

  // Every "entry N" line has the same length for N below 10.
  static void LogEntry(int n) { Info("entry {}", n); }

  size_t LineLength() {
    TempDir scratch;
    const fs::path path = scratch.path() / "probe.log";
    Configure(Level::Info,
              {{Level::Info, Form::JSON, std::make_shared<RotatingFileSink>(path, kDefault)}});
    LogEntry(0);
    ResetLogger(stderr);
    return ReadFile(path).size();
  }

  // Rotated files of app.log, oldest first.
  std::vector<fs::path> Rotated() const {
    static const std::regex kName(R"(app-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)");
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(Path().parent_path())) {
      if (std::regex_match(e.path().filename().string(), kName)) found.push_back(e.path());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  static void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  static constexpr uint64_t kDefault = RotatingFileSink::kDefaultMaxBytes;
  TempDir dir_;
};

TEST(RotatedNameTest, InsertsUtcTimeBeforeExtension) {
  using namespace std::chrono;
  const auto time =
      sys_days{year{2025} / 6 / 26} + hours(13) + minutes(27) + seconds(18) + milliseconds(123);
  EXPECT_EQ(RotatingFileSink::RotatedName("/var/log/app.log", time),
            fs::path("/var/log/app-2025-06-26T13-27-18.123.log"));
  EXPECT_EQ(RotatingFileSink::RotatedName("app", time), fs::path("app-2025-06-26T13-27-18.123"));
  EXPECT_EQ(RotatingFileSink::RotatedName("d/a.tar.gz", time),
            fs::path("d/a.tar-2025-06-26T13-27-18.123.gz"));
}

TEST_F(RotatingFileSinkTest, RotatesBeforeAWriteThatWouldPassTheLimit) {
  const size_t line = LineLength();
  Use(2 * line + line / 2);
  LogEntry(1);
  LogEntry(2);
  EXPECT_TRUE(Rotated().empty());
  LogEntry(3);

  const auto rotated = Rotated();
  ASSERT_EQ(rotated.size(), 1u);
  const auto old = Lines(ReadFile(rotated[0]));
  ASSERT_EQ(old.size(), 2u);
  EXPECT_NE(old[0].find("\"entry 1\""), std::string::npos);
  EXPECT_NE(old[1].find("\"entry 2\""), std::string::npos);
  const auto current = Lines(ReadFile(Path()));
  ASSERT_EQ(current.size(), 1u);
  EXPECT_NE(current[0].find("\"entry 3\""), std::string::npos);
}

TEST_F(RotatingFileSinkTest, KeepsTheNewestThreeRotatedFiles) {
  const size_t line = LineLength();
  Use(line + line / 2);  // one entry per file
  for (int n = 1; n <= 7; ++n) LogEntry(n);

  const auto rotated = Rotated();
  ASSERT_EQ(rotated.size(), RotatingFileSink::kMaxRotatedFiles);
  for (size_t i = 0; i < rotated.size(); ++i) {
    EXPECT_NE(ReadFile(rotated[i]).find(fmt::format("\"entry {}\"", 4 + i)), std::string::npos)
        << rotated[i];
  }
  EXPECT_NE(ReadFile(Path()).find("\"entry 7\""), std::string::npos);
}

TEST_F(RotatingFileSinkTest, DeletesRotatedFilesOlderThanADay) {
  const size_t line = LineLength();
  Use(line + line / 2);
  const fs::path dir = Path().parent_path();
  const fs::path old = dir / "app-2024-01-01T00-00-00.000.log";
  const fs::path recent = dir / "app-2024-01-02T00-00-00.000.log";
  const fs::path otherName = dir / "other-2024-01-01T00-00-00.000.log";
  const fs::path notATime = dir / "app-backup.log";
  const auto now = fs::file_time_type::clock::now();
  for (const auto& p : {old, recent, otherName, notATime}) {
    WriteFile(p, "x\n");
    fs::last_write_time(p, now - RotatingFileSink::kMaxRotatedAge - std::chrono::hours(1));
  }
  fs::last_write_time(recent, now - std::chrono::hours(1));

  LogEntry(1);
  LogEntry(2);  // rotates

  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(fs::exists(otherName));
  EXPECT_TRUE(fs::exists(notATime));
  EXPECT_EQ(Rotated().size(), 2u);
}

TEST_F(RotatingFileSinkTest, OpeningRemovesExpiredRotatedFiles) {
  fs::create_directories(Path().parent_path());
  const fs::path old = Path().parent_path() / "app-2024-01-01T00-00-00.000.log";
  WriteFile(old, "x\n");
  fs::last_write_time(old, fs::file_time_type::clock::now() - RotatingFileSink::kMaxRotatedAge -
                               std::chrono::hours(1));
  Use(kDefault);
  EXPECT_FALSE(fs::exists(old));
}

TEST_F(RotatingFileSinkTest, AnEntryLargerThanTheLimitGoesIntoAFreshFile) {
  Use(1);
  LogEntry(1);
  EXPECT_TRUE(Rotated().empty());
  EXPECT_EQ(Lines(ReadFile(Path())).size(), 1u);
  LogEntry(2);
  EXPECT_EQ(Rotated().size(), 1u);
  EXPECT_EQ(Lines(ReadFile(Path())).size(), 1u);
}

TEST_F(RotatingFileSinkTest, AnExistingFileOverTheLimitIsRotatedAtTheFirstWrite) {
  fs::create_directories(Path().parent_path());
  const std::string before(100, 'x');
  WriteFile(Path(), before);
  Use(100);
  LogEntry(1);
  const auto rotated = Rotated();
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(ReadFile(rotated[0]), before);
  EXPECT_NE(ReadFile(Path()).find("\"entry 1\""), std::string::npos);
}

TEST_F(RotatingFileSinkTest, CreatesParentDirectoriesAndRestrictsPermissions) {
  Use(kDefault);
  LogEntry(1);
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~RotatingFileSink::kFileMode, 0u);
  EXPECT_EQ(st.st_mode & S_IRUSR, S_IRUSR);
  EXPECT_EQ(st.st_mode & S_IWUSR, S_IWUSR);
}

TEST_F(RotatingFileSinkTest, LosesLinesWhileTheFileCannotBeOpenedThenRecovers) {
  const fs::path blocker = Path().parent_path();  // a regular file where the directory belongs
  fs::create_directories(blocker.parent_path());
  WriteFile(blocker, "");
  Use(kDefault);
  LogEntry(1);
  fs::remove(blocker);
  LogEntry(2);
  const auto lines = Lines(ReadFile(Path()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"entry 2\""), std::string::npos);
}

}  // namespace
}  // namespace plo::log::internal
