/*
 * Reads the six standard process families from procfs at each collection. Collect parses
 * procDir_/stat for CPU time, virtual and resident memory and start time, counts the entries of
 * procDir_/fd, and takes the soft open-file limit from procDir_/limits; the start time also needs
 * the boot time from procStat_. A value becomes its own single-sample family only when every input
 * it needs was read and parsed, so one failed read drops only that family.
 */
#include "lib/metrics/prometheus/process_collector.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

namespace plo::metrics::prometheus {

namespace {

struct Desc {
  std::string_view name;
  std::string_view help;
  MetricKind kind;
};

constexpr Desc kCpu{"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                    MetricKind::Counter};
constexpr Desc kOpenFds{"process_open_fds", "Number of open file descriptors.", MetricKind::Gauge};
constexpr Desc kMaxFds{"process_max_fds", "Maximum number of open file descriptors.",
                       MetricKind::Gauge};
constexpr Desc kVirtual{"process_virtual_memory_bytes", "Virtual memory size in bytes.",
                        MetricKind::Gauge};
constexpr Desc kResident{"process_resident_memory_bytes", "Resident memory size in bytes.",
                         MetricKind::Gauge};
constexpr Desc kStart{"process_start_time_seconds",
                      "Start time of the process since unix epoch in seconds.", MetricKind::Gauge};
constexpr Desc kAll[] = {kCpu, kOpenFds, kMaxFds, kVirtual, kResident, kStart};

// Positions in /proc/<pid>/stat, counted from the first field after the command's closing
// parenthesis (that field, the state, is field 3 of the file, hence the offset).
constexpr size_t kFirstFieldAfterComm = 3;
// Example: utime is field 14 of the file and so index 11 among the fields StatFields returns,
// where index 0 is the state.
constexpr size_t kUtimeField = 14 - kFirstFieldAfterComm;
constexpr size_t kStimeField = 15 - kFirstFieldAfterComm;
constexpr size_t kStartTimeField = 22 - kFirstFieldAfterComm;
constexpr size_t kVsizeField = 23 - kFirstFieldAfterComm;
constexpr size_t kRssField = 24 - kFirstFieldAfterComm;

constexpr std::string_view kBootTimeKey = "btime";

Family Make(const Desc& d) {
  return Family{std::string(d.name), std::string(d.help), d.kind, {}, {}, {}};
}

// Wraps one unlabelled value as a complete family holding a single sample.
void Add(std::vector<Family>& out, const Desc& d, double value) {
  Family f = Make(d);
  Sample s;
  s.Value = value;
  f.Samples.push_back(std::move(s));
  out.push_back(std::move(f));
}

// Returns nullopt only when the file cannot be opened; otherwise the whole content is read at
// once.
std::optional<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The whitespace-separated fields after the command name, which may itself hold spaces and
// parentheses: the last ")" ends it.
std::vector<std::string> StatFields(const std::string& stat) {
  std::vector<std::string> fields;
  // rfind takes the last ')' because the command name may itself contain one; text without any ')'
  // gives no fields, so every Number lookup then fails.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream in(stat.substr(close + 1));
  for (std::string f; in >> f;) fields.push_back(std::move(f));
  return fields;
}

std::optional<double> Number(const std::vector<std::string>& fields, size_t i) {
  if (i >= fields.size()) return std::nullopt;
  double v = 0;
  const std::string& f = fields[i];
  auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  // The whole field must parse as a number; trailing text, as in "12x", or a word such as
  // "unlimited" gives nullopt.
  if (ec != std::errc() || ptr != f.data() + f.size()) return std::nullopt;
  return v;
}

std::optional<double> BootTime(const std::filesystem::path& procStat) {
  std::ifstream in(procStat);
  // Reads the first word of each line; when it is not the key, the rest of that line is skipped,
  // so numbers on other lines are never taken for keys.
  for (std::string key; in >> key;) {
    if (key == kBootTimeKey) {
      double v = 0;
      if (in >> v) return v;
      return std::nullopt;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

}  // namespace

ProcessCollector::ProcessCollector(std::filesystem::path procDir, std::filesystem::path procStat)
    : procDir_(std::move(procDir)), procStat_(std::move(procStat)) {}

std::vector<Family> ProcessCollector::Describe() const {
  std::vector<Family> out;
  for (const Desc& d : kAll) out.push_back(Make(d));
  return out;
}

void ProcessCollector::Collect(std::vector<Family>& out) const {
  // Clock ticks per second turn utime, stime and starttime into seconds, and the page size turns
  // RSS pages into bytes; the > 0 checks below keep a failed sysconf, which returns -1, from
  // producing a value.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));
  if (std::optional<std::string> stat = ReadFile(procDir_ / "stat")) {
    const std::vector<std::string> fields = StatFields(*stat);
    auto utime = Number(fields, kUtimeField);
    auto stime = Number(fields, kStimeField);
    if (utime && stime && ticks > 0) Add(out, kCpu, (*utime + *stime) / ticks);
    if (auto vsize = Number(fields, kVsizeField)) Add(out, kVirtual, *vsize);
    if (auto rss = Number(fields, kRssField); rss && pageSize > 0) {
      Add(out, kResident, *rss * pageSize);
    }
    auto start = Number(fields, kStartTimeField);
    auto boot = BootTime(procStat_);
    // starttime counts ticks since boot, so adding btime gives seconds since the epoch: btime B
    // and starttime 500 at 100 ticks per second give B + 5.
    if (start && boot && ticks > 0) Add(out, kStart, *boot + *start / ticks);
  }
  std::error_code ec;
  double open = 0;
  // The error_code forms keep a missing or unreadable fd directory from throwing; any error drops
  // the open-fds family instead of reporting a partial count.
  for (std::filesystem::directory_iterator it(procDir_ / "fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++open;
  }
  if (!ec) Add(out, kOpenFds, open);
  if (std::optional<std::string> limits = ReadFile(procDir_ / "limits")) {
    // "Max open files            1024                 1048576              files"
    constexpr std::string_view kMaxOpenFiles = "Max open files";
    const size_t at = limits->find(kMaxOpenFiles);
    if (at != std::string::npos) {
      std::istringstream in(limits->substr(at + kMaxOpenFiles.size()));
      std::string soft;
      in >> soft;
      // Only the soft limit, the first word after the label, is reported; a non-numeric value
      // fails Number and leaves the family out.
      if (auto v = Number({soft}, 0)) Add(out, kMaxFds, *v);
    }
  }
}

}  // namespace plo::metrics::prometheus
