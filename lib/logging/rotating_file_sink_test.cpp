/*
 * Tests RotatingFileSink through the process-wide logger, with the sink as its only sink and JSON
 * output. Limits are set in multiples of one entry's length, which LineLength measures in a
 * scratch directory, so the tests hold whatever form an entry takes. Rotated files are found by
 * their timestamped names and sorted oldest first. TearDown points the logger back at standard
 * error.
 */
#include "lib/logging/rotating_file_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "lib/base/testing/read_file.h"
#include "lib/base/testing/temp_dir.h"
#include "lib/logging/log.h"
#include "lib/logging/logger.h"
#include "lib/logging/testing/mem_stream.h"

namespace plo::log::detail {
namespace {

namespace fs = std::filesystem;
using ::plo::ReadFile;
using ::plo::TempDir;
using testing::Lines;
using testing::MemStream;

// A tmpfs of the given size mounted on a directory of the test's own, unmounted at the end.
// Mounting needs the right to (root); without it, Mounted() is false.
class SmallFileSystem {
 public:
  // Mounts a tmpfs limited by the option size=N, e.g. size=16384; a failed mount only leaves
  // mounted_ false.
  SmallFileSystem(const fs::path& at, size_t bytes) : at_(at) {
    fs::create_directories(at);
    const std::string options = "size=" + std::to_string(bytes);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallFileSystem() {
    // MNT_DETACH detaches at once even while files on it are still open, such as a log file the
    // sink has not closed.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool Mounted() const { return mounted_; }

  // Writes a file until the file system is full.
  void Fill(const fs::path& file) const {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Whole pages fill the space fast; the single-byte loop then takes what is left below a page.
    const std::string page(4096, 'x');
    while (::write(fd, page.data(), page.size()) > 0) {
    }
    while (::write(fd, "x", 1) > 0) {
    }
    ::close(fd);
  }

 private:
  const fs::path at_;
  bool mounted_ = false;
};

// Entries are logged through the process-wide logger with the sink as its only sink, so the
// sink sees exactly the lines the service would write.
class RotatingFileSinkTest : public ::testing::Test {
 protected:
  void TearDown() override { ResetLogger(stderr); }

  fs::path Path() const { return dir_.Path() / "logs" / "app.log"; }

  void Use(uint64_t maxBytes) {
    Configure(Level::Info,
              {{Level::Info, Form::JSON, std::make_shared<RotatingFileSink>(Path(), maxBytes)}});
  }

  // Every "entry N" line has the same length for N below 10.
  static void LogEntry(int n) { Info("entry {}", n); }

  // Measures one entry line, newline included, in a directory of its own; it reconfigures the
  // logger, so call it before Use.
  size_t LineLength() {
    TempDir scratch;
    const fs::path path = scratch.Path() / "probe.log";
    Configure(Level::Info,
              {{Level::Info, Form::JSON, std::make_shared<RotatingFileSink>(path, kDefault)}});
    LogEntry(0);
    ResetLogger(stderr);
    return ReadFile(path).size();
  }

  // Rotated files of app.log, oldest first.
  std::vector<fs::path> Rotated() const {
    // Timestamp fields are zero-padded and fixed-width, so sorting the names as text orders them
    // by rotation time.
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

// With L the line length the limit is 2.5 L: two entries make 2 L, and a third would make 3 L, so
// the file rotates first; e.g. L = 100 gives 250, and 300 > 250.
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

// A limit of 1.5 lines holds one entry per file: entries 1 to 6 are rotated one each, and the
// three kept, oldest first, hold entries 4 + i.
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

// Age is judged by modification time, not by the time in the name: both app names say 2024, yet
// only the older one goes. Names not of the form app-<time>.log stay however old.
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

// Expired rotated files are removed when the sink is made, before anything is logged.
TEST_F(RotatingFileSinkTest, OpeningRemovesExpiredRotatedFiles) {
  fs::create_directories(Path().parent_path());
  const fs::path old = Path().parent_path() / "app-2024-01-01T00-00-00.000.log";
  WriteFile(old, "x\n");
  fs::last_write_time(old, fs::file_time_type::clock::now() - RotatingFileSink::kMaxRotatedAge -
                               std::chrono::hours(1));
  Use(kDefault);
  EXPECT_FALSE(fs::exists(old));
}

// A limit of one byte: an empty file takes the first entry without rotating, and the second
// rotates, so each file holds one entry.
TEST_F(RotatingFileSinkTest, AnEntryLargerThanTheLimitGoesIntoAFreshFile) {
  Use(1);
  LogEntry(1);
  EXPECT_TRUE(Rotated().empty());
  EXPECT_EQ(Lines(ReadFile(Path())).size(), 1u);
  LogEntry(2);
  EXPECT_EQ(Rotated().size(), 1u);
  EXPECT_EQ(Lines(ReadFile(Path())).size(), 1u);
}

// The file already holds 100 bytes, exactly the limit, so the sink counts them and rotates them
// away unchanged before the first entry.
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
  // No bit beyond 0640 may be set; the umask can only clear bits, so just the owner's read and
  // write are required.
  EXPECT_EQ(st.st_mode & 0777 & ~RotatingFileSink::kFileMode, 0u);
  EXPECT_EQ(st.st_mode & S_IRUSR, S_IRUSR);
  EXPECT_EQ(st.st_mode & S_IWUSR, S_IWUSR);
}

TEST_F(RotatingFileSinkTest, LosesLinesWhileTheFileCannotBeOpenedThenRecovers) {
  // A regular file where the logs directory belongs makes opening fail: entry 1 is lost, and once
  // it is gone the next write opens the file.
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

// On a full disk lines are lost: they are counted and reported once, and what was written of the
// line cut short is removed again, so every line of the file parses by itself.
TEST_F(RotatingFileSinkTest, AFullDiskLosesLinesCountedAndReportedOnceAndTearsNone) {
  SmallFileSystem small(Path().parent_path(), 16 * 1024);
  if (!small.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  MemStream report;
  Configure(Level::Info, {{Level::Info, Form::JSON,
                           std::make_shared<RotatingFileSink>(Path(), kDefault, report.File())}});
  LogEntry(1);
  small.Fill(Path().parent_path() / "filler");
  // The counter is process-wide, so only its growth across the loop counts as this test's losses.
  const uint64_t lostBefore = FailedWrites();
  constexpr int kWhileFull = 100;  // more than the rest of the file's last page holds
  for (int i = 0; i < kWhileFull; ++i) LogEntry(2);
  const uint64_t lost = FailedWrites() - lostBefore;
  EXPECT_GT(lost, 0u);
  // Freeing the space lets entry 3 be written, which ends the run of failures.
  fs::remove(Path().parent_path() / "filler");
  LogEntry(3);

  // Exactly two reports for the whole run: the first failure with the system's reason, and the
  // recovery with the number lost.
  const auto reports = Lines(report.Text());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].rfind("log file " + Path().string() + ": cannot write (No space left", 0),
            0u);
  EXPECT_EQ(reports[1], fmt::format("log file {}: writing again; {} log lines were lost",
                                    Path().string(), lost));
  const auto lines = Lines(ReadFile(Path()));
  ASSERT_GE(lines.size(), 3u);
  simdjson::dom::parser parser;
  // Every line must parse as JSON by itself: a part of a lost line left in the file would fail
  // here.
  for (const std::string& line : lines) {
    simdjson::dom::element parsed;
    EXPECT_EQ(parser.parse(line).get(parsed), simdjson::SUCCESS) << line;
  }
  EXPECT_NE(lines.back().find("\"entry 3\""), std::string::npos);
}

}  // namespace
}  // namespace plo::log::detail
