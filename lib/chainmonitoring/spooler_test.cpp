/*
 * Tests the chain-monitoring spooler through its public calls, and reaches its flush and error
 * logging through SpoolerInternals without waiting for the periodic task. The fixture gives every
 * spooler its own spool and temporary directories, so a test can check both the finished spool
 * files and that no temporary file is left behind. Failures come from the real file system: a
 * regular file configured as the spool directory, a missing temporary directory, a per-process
 * file size limit acting as a full disk, and /dev/shm as a second file system to force the copy
 * path. The later tests start the flush task and watch its log lines.
 */
#include "lib/chainmonitoring/spooler.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <thread>

#include "lib/base/testing/error_matchers.h"
#include "lib/base/testing/read_file.h"
#include "lib/base/testing/temp_dir.h"
#include "lib/chainmonitoring/spooler_internal.h"
#include "lib/logging/testing/capture.h"

namespace plo::chainmonitoring {
namespace {

namespace fs = std::filesystem;
using Internals = detail::SpoolerInternals;
using std::chrono::minutes;

// Ends every line with a line feed, the same shape WriteLine gives, so expected spool files can be
// written line by line.
std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (std::string_view l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

// Only Service and SpoolDirectory are set; every other field stays as Config{} leaves it, which
// the default-value log checks below depend on.
Config MakeConfig(std::string service, fs::path spoolDirectory = {}) {
  Config c;
  c.Service = std::move(service);
  c.SpoolDirectory = spoolDirectory;
  return c;
}

// True when /dev/shm is a file system other than the one holding dir.
bool ShmIsAnotherFileSystem(const fs::path& dir) {
  struct stat shm {
  }, other{};
  // Different st_dev values mean different file systems, where rename fails and MoveOrCopyFile
  // must copy; if either stat fails the answer is false and the caller skips.
  return ::stat("/dev/shm", &shm) == 0 && ::stat(dir.c_str(), &other) == 0 &&
         shm.st_dev != other.st_dev;
}

// While alive, files of this process cannot grow beyond the given size (and writing past it
// fails instead of raising SIGXFSZ): a full file system for this process alone.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(size_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // SIGXFSZ is ignored before the limit drops, so a write past the limit fails with EFBIG
    // instead of ending the test process.
    savedHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved_;
    // Only the soft limit changes; Ok reports whether setrlimit accepted it.
    small.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  // The limit is restored before the old SIGXFSZ action, so no write can cross it once that action
  // is back.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, savedHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool Ok() const { return ok_; }

 private:
  rlimit saved_{};
  void (*savedHandler_)(int) = nullptr;
  bool ok_ = false;
};

class SpoolerTest : public ::testing::Test {
 protected:
  Config BaseConfig(std::string service = "Rail_Svc") const {
    return MakeConfig(std::move(service), spoolDir.Path());
  }

  // Configures a spool "directory" that is a regular file: it exists, so it is kept, and nothing
  // can be put in it. Returns its path.
  fs::path ConfigureFileAsSpoolDirectory() {
    const fs::path notADir = spoolDir.Path() / "file";
    // The temporary stream writes and closes the file within this statement, before Configure or
    // any flush looks at it.
    std::ofstream(notADir) << "x";
    Config c = BaseConfig();
    c.SpoolDirectory = notADir;
    EXPECT_OK(spooler.Configure(c));
    return notADir;
  }

  TempDir spoolDir;
  TempDir tempDir;
  Store store;
  // Declared after store and the directories so that it is destroyed first: its destructor stops
  // the flush task, which uses store.
  Spooler spooler{store, tempDir.Path()};
};

TEST(ValidateTest, Errors) {
  EXPECT_EQ(Validate(std::nullopt).Message(), "config cannot be nil");
  // Validate looks only at Service here; a name with a space is rejected, and an empty name shows
  // as empty quotes.
  EXPECT_EQ(Validate(MakeConfig("Rail Svc")).Message(), "empty or invalid service name 'Rail Svc'");
  EXPECT_EQ(Validate(Config{}).Message(), "empty or invalid service name ''");
  EXPECT_OK(Validate(MakeConfig("Rail_Svc")));
  // Disabled still needs a valid service.
  Config disabled = MakeConfig("a b");
  disabled.IsDisabled = true;
  EXPECT_THAT(Validate(disabled), ::testing::Not(IsOk()));
}

TEST_F(SpoolerTest, ConfigureStoresOnlyValidConfigurations) {
  // Before Configure, metrics are filed under this placeholder check.
  EXPECT_EQ(spooler.GetService(), "{{.Service}}");
  EXPECT_EQ(spooler.GetAggregationInterval(), std::chrono::seconds(60));
  // A rejected configuration is not stored, so the placeholder survives both failures.
  EXPECT_EQ(spooler.Configure(MakeConfig("Rail Svc")).Message(),
            "empty or invalid service name 'Rail Svc'");
  EXPECT_EQ(spooler.Configure(std::nullopt).Message(), "config cannot be nil");
  EXPECT_EQ(spooler.GetService(), "{{.Service}}");
  ASSERT_OK(spooler.Configure(BaseConfig()));
  EXPECT_EQ(spooler.GetService(), "Rail_Svc");
  // The zero interval of Config{} counts as unset and gives the 60 s default.
  EXPECT_EQ(spooler.GetAggregationInterval(), std::chrono::seconds(60));
  Config c = BaseConfig();
  c.AggregationInterval = minutes(5);
  ASSERT_OK(spooler.Configure(c));
  EXPECT_EQ(spooler.GetAggregationInterval(), minutes(5));
}

TEST(SpoolFileNameTest, NameRule) {
  struct Case {
    std::string service, spoolFileName, metrics, stats;
  };
  // A valid SpoolFileName keeps its case; an invalid one such as "my spool" falls back to the
  // service lowered, so Rail_Svc gives rail_svc.txt and rail_svc_stats.txt.
  const Case cases[] = {
      {"Rail_Svc", "", "rail_svc.txt", "rail_svc_stats.txt"},
      {"Rail_Svc", "my spool", "rail_svc.txt", "rail_svc_stats.txt"},
      {"Rail_Svc", "Custom.Name", "Custom.Name.txt", "Custom.Name_stats.txt"},
  };
  for (const Case& c : cases) {
    Config config = MakeConfig(c.service);
    config.SpoolFileName = c.spoolFileName;
    EXPECT_EQ(detail::GetMetricsSpoolFileName(config), c.metrics);
    EXPECT_EQ(detail::GetStatsSpoolFileName(config), c.stats);
  }
}

TEST(SpoolDirectoryTest, MissingOrUnconfiguredDirectoryFallsBackToTheAgentDefault) {
  TempDir dir;
  // An existing directory is kept; a missing one, an empty path and no configuration all give the
  // agent's default.
  EXPECT_EQ(detail::GetSpoolDirectory(MakeConfig("s", dir.Path())), dir.Path());
  EXPECT_EQ(detail::GetSpoolDirectory(MakeConfig("s", dir.Path() / "missing")),
            "/var/lib/check_mk_agent/spool");
  EXPECT_EQ(detail::GetSpoolDirectory(MakeConfig("s")), "/var/lib/check_mk_agent/spool");
  EXPECT_EQ(detail::GetSpoolDirectory(std::nullopt), "/var/lib/check_mk_agent/spool");
}

TEST(SpoolerHelpersTest, FlushIntervalAndTimestamp) {
  Config c = MakeConfig("s");
  EXPECT_EQ(detail::GetFlushInterval(c), std::chrono::seconds(5));
  // Only a positive interval is kept, so -1 s falls back to 5 s as zero does, while 250 ms stays.
  c.FlushInterval = std::chrono::seconds(-1);
  EXPECT_EQ(detail::GetFlushInterval(c), std::chrono::seconds(5));
  c.FlushInterval = std::chrono::milliseconds(250);
  EXPECT_EQ(detail::GetFlushInterval(c), std::chrono::milliseconds(250));
  // 2025-06-26 13:27:18.999 UTC
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1750944438999));
  // The .999 must not round up: the expected seconds stay at :18.
  EXPECT_EQ(detail::GetChainMonitoringTimestamp(t), "2025-06-26 13:27:18");
}

TEST_F(SpoolerTest, EmptyStoreWritesOnlyTheHeaders) {
  ASSERT_OK(spooler.Configure(BaseConfig()));
  ASSERT_OK(Internals::Flush(spooler));
  // With no metric no blocks are rendered, so each file holds only its headers.
  EXPECT_EQ(spoolDir.Files(), (std::vector<std::string>{"rail_svc.txt", "rail_svc_stats.txt"}));
  EXPECT_EQ(ReadFile(spoolDir.Path() / "rail_svc.txt"), "<<<qz_generic_metrics>>>\n");
  EXPECT_EQ(ReadFile(spoolDir.Path() / "rail_svc_stats.txt"), "<<<stats>>>\nFORMAT=MLF1\n");
  // WriteSpoolFile removes its temporary file after moving it, so tempDir is empty again.
  EXPECT_TRUE(tempDir.Files().empty());
  EXPECT_EQ(detail::GetMetricsSpoolFilePath(BaseConfig()), spoolDir.Path() / "rail_svc.txt");
  EXPECT_EQ(detail::GetStatsSpoolFilePath(BaseConfig()), spoolDir.Path() / "rail_svc_stats.txt");
}

TEST_F(SpoolerTest, WorkedExampleMetricsSpoolFile) {
  ASSERT_OK(spooler.Configure(BaseConfig("plo_dorn")));
  for (int i = 0; i < 42; ++i)
    store.Rate("plo_dorn", "ToKOVA_AMQP", "measurements_sent_ok")->Increment();
  auto h = store.Histogram("plo_dorn", "ToKOVA_VQ_api_state_2xx", minutes(1));
  h->WithUnit(Unit::Milliseconds);
  // These five values are dated three minutes back, beyond the one-minute aggregation interval
  // given above.
  for (int i = 0; i < 5; ++i) h->AppendAt(HistogramMetric::Clock::now() - minutes(3), 99);
  for (double v : {10, 12, 20}) h->Append(v);
  store.Gauge("plo_dorn", "FromRS_TCMS", "trainmode_Gereed")->SetValue(1);
  for (int i = 0; i < 17; ++i) {
    store.Rate("plo_dorn", "FromRS_TCMS", "measurements_v1_PUT_200")->Increment();
  }
  store.Rate("plo_dorn", "FromRS_TCMS", "never_incremented");  // renders no line

  ASSERT_OK(Internals::Flush(spooler));
  // The expected Avg 14.0 is (10+12+20)/3, so the five aged 99 values stay out of it, while Count
  // 8 counts all eight appends.
  EXPECT_EQ(ReadFile(spoolDir.Path() / "plo_dorn.txt"),
            Lines({
                "<<<qz_generic_metrics>>>",
                "plo_dorn multi,rate FromRS_TCMS,measurements_v1_PUT_200 17",
                "plo_dorn multi,gauge FromRS_TCMS,trainmode_Gereed 1.0",
                "plo_dorn multi,rate ToKOVA_AMQP,measurements_sent_ok 42",
                "plo_dorn multi,gauge:ms ToKOVA_VQ_api_state_2xx,Avg 14.0",
                "plo_dorn multi,gauge:ms ToKOVA_VQ_api_state_2xx,Median 12.0",
                "plo_dorn multi,gauge:ms ToKOVA_VQ_api_state_2xx,P95 16.0",
                "plo_dorn multi,gauge:ms ToKOVA_VQ_api_state_2xx,Max 20.0",
                "plo_dorn multi,rate:/m ToKOVA_VQ_api_state_2xx,Count 8",
            }));
  EXPECT_EQ(ReadFile(spoolDir.Path() / "plo_dorn_stats.txt"), "<<<stats>>>\nFORMAT=MLF1\n");
  // Renamed from the owner-only temporary file.
  struct stat st {};
  ASSERT_EQ(::stat((spoolDir.Path() / "plo_dorn.txt").c_str(), &st), 0);
  // 0600 is the mode the temporary file was created with, and rename keeps it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(tempDir.Files().empty());
}

TEST_F(SpoolerTest, PlaceholderCheckIsWrittenAsTheConfiguredService) {
  // These metrics exist before Configure, one under the placeholder check; the flush writes that
  // check as the service configured by then.
  store.Rate(kServicePlaceholder, "ToKOVA_AMQP", "")->IncrementBy(3);
  store.Rate("OtherCheck", "ToKOVA_AMQP", "")->IncrementBy(1);
  ASSERT_OK(spooler.Configure(BaseConfig()));
  ASSERT_OK(Internals::Flush(spooler));
  const std::string text = ReadFile(spoolDir.Path() / "rail_svc.txt");
  // The line feeds on both sides make the search match whole lines; a rate with an empty subtitle
  // renders without multi and without a subtitle.
  EXPECT_NE(text.find("\nRail_Svc rate ToKOVA_AMQP 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nOtherCheck rate ToKOVA_AMQP 1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("{{"), std::string::npos) << text;
}

TEST_F(SpoolerTest, FlushWithoutConfigurationFails) {
  EXPECT_EQ(Internals::Flush(spooler).Message(), "configuration not set");
  EXPECT_TRUE(spoolDir.Files().empty());
}

TEST_F(SpoolerTest, UnusableTemporaryDirectoryFailsTheMetricsFlush) {
  // Creating a file in a missing directory fails with ENOENT, not EEXIST, so CreateTempFile gives
  // up at once instead of trying other names.
  Spooler broken(store, tempDir.Path() / "missing");
  ASSERT_OK(broken.Configure(BaseConfig()));
  Error err = Internals::Flush(broken);
  EXPECT_TRUE(err.Message().starts_with("failed to create temporary generic metrics spool file"))
      << err.Message();
  // Flush returns on the metrics error, so the stats file is never attempted.
  EXPECT_TRUE(spoolDir.Files().empty());
}

TEST_F(SpoolerTest, FailedMoveRemovesTheTemporaryFileAndSkipsTheStatsFile) {
  // Both the rename and the copy fallback fail, because the configured directory is a regular
  // file.
  ConfigureFileAsSpoolDirectory();
  Error err = Internals::Flush(spooler);
  EXPECT_TRUE(err.Message().starts_with(
      "failed to move or copy temporary generic metrics spool file to spool directory"))
      << err.Message();
  EXPECT_TRUE(tempDir.Files().empty());
  // Only the regular file remains: neither a spool file nor a hidden copy was left.
  EXPECT_EQ(spoolDir.Files(), std::vector<std::string>{"file"});
}

TEST_F(SpoolerTest, TemporaryDirectoryOnAnotherFileSystemCopiesTheFilesIntoPlace) {
  // With /dev/shm on the same file system the rename would succeed and the copy path would go
  // untested.
  if (!ShmIsAnotherFileSystem(spoolDir.Path())) {
    GTEST_SKIP() << "no second file system for temporary files";
  }
  TempDir otherFs("/dev/shm");
  Spooler crossing(store, otherFs.Path());
  ASSERT_OK(crossing.Configure(BaseConfig()));
  store.Rate("Rail_Svc", "ToKOVA_AMQP", "")->IncrementBy(2);
  ASSERT_OK(Internals::Flush(crossing));
  // The rename from /dev/shm fails across file systems, so these contents arrive through the copy.
  EXPECT_EQ(ReadFile(spoolDir.Path() / "rail_svc.txt"),
            Lines({"<<<qz_generic_metrics>>>", "Rail_Svc rate ToKOVA_AMQP 2"}));
  EXPECT_EQ(ReadFile(spoolDir.Path() / "rail_svc_stats.txt"), "<<<stats>>>\nFORMAT=MLF1\n");
  EXPECT_TRUE(otherFs.Files().empty());
  // The copy's hidden name was renamed over each destination, so nothing else is left.
  EXPECT_EQ(spoolDir.Files(), (std::vector<std::string>{"rail_svc.txt", "rail_svc_stats.txt"}));
}

TEST_F(SpoolerTest, WriteFailureKeepsThePreviousSpoolFile) {
  ASSERT_OK(spooler.Configure(BaseConfig()));
  store.Rate("Rail_Svc", "ToKOVA_AMQP", "")->Increment();
  ASSERT_OK(Internals::Flush(spooler));
  const std::string before = ReadFile(spoolDir.Path() / "rail_svc.txt");
  // Three hundred more rates make the next metrics file longer than the previous one, so it must
  // outgrow the limit below.
  for (int i = 0; i < 300; ++i) store.Rate("Rail_Svc", "T" + std::to_string(i), "")->Increment();

  // Files of this process cannot grow beyond the previous spool file for the next flush.
  Error err;
  {
    // Limited to the previous file's size, the new temporary file cannot be completed, as on a
    // full file system.
    FileSizeLimit limit(before.size());
    ASSERT_TRUE(limit.Ok());
    err = Internals::Flush(spooler);
  }

  EXPECT_TRUE(err.Message().starts_with("failed to write temporary generic metrics spool file"))
      << err.Message();
  // The incomplete file was not moved, so the previous complete file is still in place.
  EXPECT_EQ(ReadFile(spoolDir.Path() / "rail_svc.txt"), before);
  EXPECT_TRUE(tempDir.Files().empty());
}

// A copy that cannot be completed (here the file size limit stands in for a full file system)
// leaves the previous destination whole and no partial copy beside it.
TEST(MoveOrCopyFileTest, FailedCopyLeavesTheDestinationAsItWas) {
  TempDir destinationDir;
  if (!ShmIsAnotherFileSystem(destinationDir.Path())) {
    GTEST_SKIP() << "no second file system for the source";
  }
  TempDir sourceDir("/dev/shm");
  const std::string previous = "<<<qz_generic_metrics>>>\nRail_Svc rate ToKOVA_AMQP 1\n";
  // The extra 8192 bytes make the source larger than the limit, which is set to the destination's
  // size.
  const std::string source = sourceDir.Write("rail_svc.txt123", previous + std::string(8192, 'x'));
  const std::string target = destinationDir.Write("rail_svc.txt", previous);

  Error err;
  {
    FileSizeLimit limit(previous.size());
    ASSERT_TRUE(limit.Ok());
    err = detail::MoveOrCopyFile(source, target);
  }

  // This is the text strerror gives for EFBIG.
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("File too large"));
  EXPECT_EQ(ReadFile(target), previous);
  // The hidden partial copy was removed and never renamed over the destination.
  EXPECT_EQ(destinationDir.Files(), std::vector<std::string>{"rail_svc.txt"});
}

TEST(MoveOrCopyFileTest, MissingSourceIsAnError) {
  TempDir dir;
  // Both the rename and the opening of the source fail, so nothing is created in the destination
  // directory; a set Error tests true.
  EXPECT_TRUE(detail::MoveOrCopyFile(dir.Path() / "missing", dir.Path() / "dest"));
  EXPECT_FALSE(fs::exists(dir.Path() / "dest"));
}

TEST_F(SpoolerTest, RepeatedFlushErrorIsLoggedOnceAtErrorLevel) {
  log::Capture capture;
  const Error a = Error::New("disk on fire");
  Internals::LogErrorIfNeeded(spooler, a);
  // An error without causes has its message as its kind, so this second error with the same text
  // repeats the kind and is logged at debug level with its own message.
  Internals::LogErrorIfNeeded(spooler, Error::New("disk on fire"));
  auto entries = capture.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Level, log::Level::Error);
  EXPECT_EQ(entries[0].Message, "Failed to flush Chain Monitoring data");
  EXPECT_EQ(entries[0].FieldText("error"), "disk on fire");
  EXPECT_EQ(entries[1].Level, log::Level::Debug);
  EXPECT_EQ(entries[1].Message, "disk on fire");

  // An empty error clears the remembered kind, so the same error afterwards is logged at error
  // level again.
  Internals::LogErrorIfNeeded(spooler, Error{});
  Internals::LogErrorIfNeeded(spooler, a);
  entries = capture.Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].Level, log::Level::Error);

  // A different kind is logged at error level, making three error entries in all.
  Internals::LogErrorIfNeeded(spooler, Error::New("another"));
  EXPECT_EQ(capture.Count("Failed to flush Chain Monitoring data"), 3u);
}

// Each failed copy meets a new random temporary name, so the texts differ; the kind does not.
TEST_F(SpoolerTest, RepeatedFlushErrorIsDampedThoughItsTemporaryNameChanges) {
  const fs::path notADir = ConfigureFileAsSpoolDirectory();
  const Error first = Internals::Flush(spooler);
  const Error second = Internals::Flush(spooler);
  log::Capture capture;
  // Each failing copy tried a new random temporary name, so the messages differ; ErrorKind keeps
  // only the cause texts that leave the path out, so both are one kind.
  EXPECT_NE(first.Message(), second.Message());
  Internals::LogErrorIfNeeded(spooler, first);
  Internals::LogErrorIfNeeded(spooler, second);
  const auto entries = capture.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Level, log::Level::Error);
  EXPECT_EQ(entries[0].FieldText("error"), first.Message());
  EXPECT_EQ(entries[1].Level, log::Level::Debug);
  EXPECT_EQ(entries[1].Message, second.Message());

  // Another reason in the same step is another kind.
  std::filesystem::remove(notADir);
  // The directory now exists but a directory stands where the metrics file goes: the copy succeeds
  // and the final rename fails for another reason, a new kind.
  std::filesystem::create_directory(notADir);
  std::filesystem::create_directory(notADir / "rail_svc.txt");
  Internals::LogErrorIfNeeded(spooler, Internals::Flush(spooler));
  EXPECT_EQ(capture.Count("Failed to flush Chain Monitoring data"), 2u);
}

TEST_F(SpoolerTest, StartRefusesWithoutConfigurationOrWaitGroup) {
  WaitGroup wg;
  // The configuration is checked before the wait group, and neither failure adds to wg.
  EXPECT_EQ(spooler.Start(Context::Background(), &wg).Message(), "configuration not set");
  ASSERT_OK(spooler.Configure(BaseConfig()));
  EXPECT_EQ(spooler.Start(Context::Background(), nullptr).Message(), "waitgroup not provided");
  EXPECT_EQ(wg.Count(), 0);
}

TEST_F(SpoolerTest, DisabledSpoolerStartsNothing) {
  WaitGroup wg;
  Config c = BaseConfig();
  c.IsDisabled = true;
  ASSERT_OK(spooler.Configure(c));
  // A disabled configuration returns before the wait group is checked or any task starts.
  EXPECT_OK(spooler.Start(Context::Background(), &wg));
  EXPECT_EQ(wg.Count(), 0);
  EXPECT_OK(spooler.Start(Context::Background(), nullptr));  // disabled wins
  // With no task started there is no cancel function, so Stop does nothing.
  spooler.Stop();
  EXPECT_TRUE(spoolDir.Files().empty());
}

bool WaitForFile(const fs::path& path) {
  // Polls every 10 ms up to 1000 times, about 10 s in all.
  for (int i = 0; i < 1000 && !fs::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fs::exists(path);
}

TEST_F(SpoolerTest, FlushTaskWritesEveryIntervalUntilStopped) {
  log::Capture capture(log::Level::Debug);
  WaitGroup wg;
  Config c = BaseConfig();
  // The space makes this name invalid, so the files are named after the lowered service.
  c.SpoolFileName = "my spool";
  c.FlushInterval = std::chrono::milliseconds(10);
  ASSERT_OK(spooler.Configure(c));
  store.Rate("Rail_Svc", "ToKOVA_AMQP", "")->Increment();
  ASSERT_OK(spooler.Start(Context::Background(), &wg));
  EXPECT_EQ(wg.Count(), 1);
  // Each flush writes the stats file after the metrics file, so once it exists the metrics file is
  // in place.
  ASSERT_TRUE(WaitForFile(spoolDir.Path() / "rail_svc_stats.txt"));
  // Stop cancels the task's context; wg.Wait returns once the task has left the wait group.
  spooler.Stop();
  wg.Wait();
  EXPECT_EQ(capture.Count("Starting Chain Monitoring spooler"), 1u);
  EXPECT_EQ(capture.Count("Using service name rail_svc as spool file name"), 1u);
  EXPECT_EQ(capture.Count("Using default value 60s as aggregation interval"), 1u);
  EXPECT_EQ(capture.Count("Using default value 5s as flush interval"), 0u);
  EXPECT_EQ(capture.Count("Using default spool directory /var/lib/check_mk_agent/spool"), 0u);
  EXPECT_EQ(capture.Count("Stopping Chain Monitoring spooler"), 1u);
  EXPECT_EQ(ReadFile(spoolDir.Path() / "rail_svc.txt"),
            Lines({"<<<qz_generic_metrics>>>", "Rail_Svc rate ToKOVA_AMQP 1"}));
}

TEST_F(SpoolerTest, FlushTaskEndsWithTheGivenContext) {
  log::Capture capture(log::Level::Debug);
  WaitGroup wg;
  Config c = BaseConfig();
  // A missing spool directory and the zero flush interval each log their default at Start.
  c.SpoolDirectory = spoolDir.Path() / "missing";
  ASSERT_OK(spooler.Configure(c));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ASSERT_OK(spooler.Start(ctx, &wg));
  // Cancelling the caller's context also ends the context Start derived from it, so the task ends
  // without Stop.
  cancel();
  wg.Wait();
  EXPECT_EQ(capture.Count("Using default value 5s as flush interval"), 1u);
  EXPECT_EQ(capture.Count("Using default spool directory /var/lib/check_mk_agent/spool"), 1u);
  EXPECT_EQ(capture.Count("Stopping Chain Monitoring spooler"), 1u);
}

}  // namespace
}  // namespace plo::chainmonitoring
