/*
 * Tests the process collector three ways: the six families it describes, a fake procfs tree with
 * known contents in a temporary directory, and the running process, checked only for plausible
 * relations.
 */
#include "lib/metrics/prometheus/process_collector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "lib/base/testing/temp_dir.h"

namespace plo::metrics::prometheus {
namespace {

namespace fs = std::filesystem;

// Flattens the collected families into a map from name to value, expecting each family to carry
// exactly one sample.
std::map<std::string, double> Collected(const ProcessCollector& c) {
  std::vector<Family> families;
  c.Collect(families);
  std::map<std::string, double> values;
  for (const Family& f : families) {
    EXPECT_EQ(f.Samples.size(), 1u) << f.Name;
    if (!f.Samples.empty()) values[f.Name] = f.Samples[0].Value;
  }
  return values;
}

TEST(ProcessCollectorTest, DescribesTheSixStandardFamilies) {
  std::map<std::string, MetricKind> kinds;
  for (const Family& f : ProcessCollector().Describe()) kinds[f.Name] = f.Kind;
  const std::map<std::string, MetricKind> want = {
      {"process_cpu_seconds_total", MetricKind::Counter},
      {"process_max_fds", MetricKind::Gauge},
      {"process_open_fds", MetricKind::Gauge},
      {"process_resident_memory_bytes", MetricKind::Gauge},
      {"process_start_time_seconds", MetricKind::Gauge},
      {"process_virtual_memory_bytes", MetricKind::Gauge},
  };
  // Comparing maps ignores the order in which Describe lists the families.
  EXPECT_EQ(kinds, want);
}

TEST(ProcessCollectorTest, ReadsAFakeProcDirectory) {
  const TempDir temp;
  const fs::path& dir = temp.Path();
  fs::create_directories(dir / "fd");
  for (std::string_view fd : {"0", "1", "2"}) std::ofstream(dir / "fd" / fd) << "";
  // Fields from 3 on: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice threads itrealvalue starttime vsize rss ...
  std::ofstream(dir / "stat")
      << "42 (plo dorn) (x)) S 1 42 42 0 -1 0 0 0 0 0 250 150 0 0 20 0 3 0 500 1048576 10 0\n";
  std::ofstream(dir / "limits")
      << "Limit                     Soft Limit           Hard Limit           Units\n"
         "Max open files            1024                 524288               files\n";
  // btime is on the second line, so BootTime has to skip the cpu line to find it.
  std::ofstream(dir / "system_stat") << "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n";
  // From the stat fields: utime 250 + stime 150 = 400 ticks, starttime 500 ticks, vsize 1048576
  // bytes and rss 10 pages; the expectations scale these by the host's tick rate and page size.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));

  auto values = Collected(ProcessCollector(dir, dir / "system_stat"));
  EXPECT_DOUBLE_EQ(values["process_cpu_seconds_total"], 400 / ticks);
  EXPECT_DOUBLE_EQ(values["process_virtual_memory_bytes"], 1048576);
  EXPECT_DOUBLE_EQ(values["process_resident_memory_bytes"], 10 * page);
  EXPECT_DOUBLE_EQ(values["process_start_time_seconds"], 1700000000 + 500 / ticks);
  EXPECT_DOUBLE_EQ(values["process_open_fds"], 3);
  EXPECT_DOUBLE_EQ(values["process_max_fds"], 1024);
  EXPECT_EQ(values.size(), 6u);
}

TEST(ProcessCollectorTest, MissingFilesLeaveTheirFamiliesOut) {
  // With every file missing, no family appears at all, not even with a zero value.
  EXPECT_TRUE(Collected(ProcessCollector("/nonexistent/proc", "/nonexistent/stat")).empty());
}

TEST(ProcessCollectorTest, ReadsThisProcess) {
  auto values = Collected(ProcessCollector());
  ASSERT_EQ(values.size(), 6u);
  EXPECT_GT(values["process_resident_memory_bytes"], 0);
  // Only relations that hold for any live process are checked, since the actual values vary from
  // run to run.
  EXPECT_GE(values["process_virtual_memory_bytes"], values["process_resident_memory_bytes"]);
  EXPECT_GE(values["process_open_fds"], 3);
  EXPECT_GE(values["process_max_fds"], values["process_open_fds"]);
  const double now = static_cast<double>(std::time(nullptr));
  // The start time must not be later than now, allowing one second of slack, and must fall within
  // the last day.
  EXPECT_LE(values["process_start_time_seconds"], now + 1);
  EXPECT_GT(values["process_start_time_seconds"], now - 24 * 3600);
}

}  // namespace
}  // namespace plo::metrics::prometheus
