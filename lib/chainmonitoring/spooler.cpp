#include "lib/chainmonitoring/spooler.h"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>
#include <utility>
#include <vector>

#include "lib/base/ascii.h"
#include "lib/logging/log.h"
#include "lib/runner/runner.h"

namespace plo::chainmonitoring {

namespace {

constexpr std::string_view kMetricsHeader = "<<<qz_generic_metrics>>>";
constexpr std::string_view kStatsHeader = "<<<stats>>>";
constexpr std::string_view kStatsFormat = "FORMAT=MLF1";
constexpr std::string_view kMetricsFileSuffix = ".txt";
constexpr std::string_view kStatsFileSuffix = "_stats.txt";
// The kinds of spool file as the log lines and errors name them.
constexpr std::string_view kMetricsKind = "generic metrics";
constexpr std::string_view kStatsKind = "stats";

// Spool files are written through a buffer of this size.
constexpr size_t kWriteBufferSize = 4096;
// Temporary files are readable and writable by the owner only.
constexpr mode_t kTempFileMode = S_IRUSR | S_IWUSR;
// A copied spool file is created read-write for everyone, less the process's umask.
constexpr mode_t kCopiedFileMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
// Attempts at finding an unused random temporary file name before giving up.
constexpr int kTempNameAttempts = 10000;

// A failed system call on a file. The text names the file; the error it wraps says only what
// failed and why, so that ErrorKind sees the same failure on another (random) name as the same.
Error ErrnoError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error::Wrapping(fmt::format("{} {}: {}", op, path.string(), std::strerror(err)),
                         {Error::New(fmt::format("{}: {}", op, std::strerror(err)))});
}

// "step: cause", wrapping the step's own text apart from the cause, for ErrorKind.
Error StepError(const Error& cause, std::string step) {
  std::string text = fmt::format("{}: {}", step, cause);
  return Error::Wrapping(std::move(text), {Error::New(std::move(step)), cause});
}

// What kind of failure an error is: the texts at the ends of its chain of causes, which name no
// file. Two flushes that fail in the same step for the same reason are of one kind, whatever
// temporary file name each of them met.
std::string ErrorKind(const Error& err) {
  if (err.Causes().empty()) return err.Message();
  std::vector<std::string> kinds;
  for (const Error& cause : err.Causes()) kinds.push_back(ErrorKind(cause));
  return fmt::format("{}", fmt::join(kinds, "\n"));
}

// An open file descriptor, closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  bool Ok() const { return fd_ >= 0; }
  int Close() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Writes all of data, retrying short writes and interrupted calls; errno on failure.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Buffered writes to a file descriptor. The first error sticks: every later write and the flush
// report it, as nothing after a failed write can land in the right place.
class BufferedWriter {
 public:
  BufferedWriter(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  Error Write(std::string_view data) {
    if (err_) return err_;
    if (used_ + data.size() > buffer_.size()) {
      if (Error e = Flush()) return e;
      if (data.size() >= buffer_.size()) return Record(WriteAll(fd_, data));
    }
    std::copy(data.begin(), data.end(), buffer_.begin() + static_cast<ptrdiff_t>(used_));
    used_ += data.size();
    return {};
  }

  Error Flush() {
    if (err_) return err_;
    Error e = Record(WriteAll(fd_, std::string_view(buffer_.data(), used_)));
    used_ = 0;
    return e;
  }

 private:
  Error Record(int errnum) {
    if (errnum != 0) err_ = ErrnoError("write", path_, errnum);
    return err_;
  }

  int fd_;
  std::filesystem::path path_;
  std::array<char, kWriteBufferSize> buffer_{};
  size_t used_ = 0;
  Error err_;
};

// Creates a new file named prefix followed by random digits in dir, with the given mode (less the
// process's umask).
Result<std::filesystem::path> CreateTempFile(const std::filesystem::path& dir,
                                             std::string_view prefix, mode_t mode, int& fdOut) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::filesystem::path path = dir / fmt::format("{}{}", prefix, rng() % 1'000'000'000);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      fdOut = fd;
      return path;
    }
    if (errno != EEXIST) return Fail(ErrnoError("open", path, errno));
  }
  return Fail(Error::New(fmt::format("no unused temporary file name in {}", dir.string())));
}

// One block of spool lines: each line is written as prefix, space, line, line feed.
struct PrefixedLines {
  std::string prefix;
  std::vector<std::string> lines;
};

Error WriteLine(BufferedWriter& w, std::string_view line) {
  if (Error e = w.Write(line)) return e;
  return w.Write("\n");
}

Error WriteLinesWithPrefix(BufferedWriter& w, const PrefixedLines& block) {
  for (const std::string& line : block.lines) {
    if (Error e = w.Write(block.prefix)) return e;
    if (Error e = w.Write(" ")) return e;
    if (Error e = WriteLine(w, line)) return e;
  }
  return {};
}

// Renders every entry that has lines, each under the prefix made from its check.
std::vector<PrefixedLines> RenderBlocks(
    const std::function<Error(const Store::Visit&)>& forEach,
    const std::function<std::string(const std::string& check)>& prefixOf) {
  std::vector<PrefixedLines> blocks;
  forEach([&](const std::string& check, Metric& metric) {
    std::vector<std::string> lines = metric.MarshalLines();
    if (!lines.empty()) blocks.push_back(PrefixedLines{prefixOf(check), std::move(lines)});
    return Error{};
  }).IgnoreError();  // the visitor never fails
  return blocks;
}

// The check as written: the placeholder becomes the configured service.
std::string CheckName(const Config& config, const std::string& check) {
  return check == kServicePlaceholder ? config.Service : check;
}

// Writes headers and blocks into a new temporary file named after finalPath's file name, then
// moves it to finalPath. The temporary file never outlives the call. A file that could not be
// written completely is not moved: the agent keeps reading the previous complete one, and the
// flush fails.
Error WriteSpoolFile(const std::filesystem::path& tempDir, std::string_view kind,
                     const std::filesystem::path& finalPath,
                     std::initializer_list<std::string_view> headers,
                     const std::function<std::vector<PrefixedLines>()>& render) {
  int rawFd = -1;
  Result<std::filesystem::path> tmp =
      CreateTempFile(tempDir, finalPath.filename().string(), kTempFileMode, rawFd);
  if (!tmp) {
    return StepError(tmp.error(), fmt::format("failed to create temporary {} spool file", kind));
  }
  Fd fd(rawFd);
  const std::vector<PrefixedLines> blocks = render();
  BufferedWriter w(fd.Get(), *tmp);
  // A failed write sticks in w: nothing after it is written, and Flush reports it, so the
  // header writes' own errors are dropped here.
  for (std::string_view header : headers) WriteLine(w, header).IgnoreError();
  int written = 0;  // blocks written in full
  for (const PrefixedLines& block : blocks) {
    if (WriteLinesWithPrefix(w, block).Ok()) ++written;
  }
  Error err = w.Flush();
  if (fd.Close() != 0 && !err) err = ErrnoError("close", *tmp, errno);
  log::Trace("Flushed {} Chain Monitoring {} to {}", written, kind, tmp->string());
  if (err) {
    err = StepError(err, fmt::format("failed to write temporary {} spool file", kind));
  } else {
    log::Trace("Moving temporary {} spool file from {} to {}", kind, tmp->string(),
               finalPath.string());
    if (Error moveErr = detail::MoveOrCopyFile(*tmp, finalPath)) {
      err = StepError(
          moveErr,
          fmt::format("failed to move or copy temporary {} spool file to spool directory", kind));
    }
  }
  std::error_code ignored;
  std::filesystem::remove(*tmp, ignored);
  return err;
}

// Copies everything from in to out.
Error CopyContent(int in, const std::filesystem::path& source, int out,
                  const std::filesystem::path& destination) {
  std::array<char, kWriteBufferSize> buf;
  while (true) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("read", source, errno);
    if (n == 0) return {};
    if (int e = WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)))) {
      return ErrnoError("write", destination, e);
    }
  }
}

bool PathMissing(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

Error Validate(const std::optional<Config>& config) {
  if (!config) return Error::New("config cannot be nil");
  if (config->Service.empty() || !IsValidName(config->Service)) {
    return Error::New(fmt::format("empty or invalid service name '{}'", config->Service));
  }
  return {};
}

namespace detail {

std::filesystem::path GetSpoolDirectory(const std::optional<Config>& config) {
  if (config && !Validate(config) && !PathMissing(config->SpoolDirectory)) {
    return config->SpoolDirectory;
  }
  return kDefaultSpoolDirectory;
}

std::string GetSpoolFileName(const Config& config) {
  if (!config.SpoolFileName.empty() && IsValidName(config.SpoolFileName)) {
    return config.SpoolFileName;
  }
  return ToLowerASCII(config.Service);
}

std::string GetMetricsSpoolFileName(const Config& config) {
  return GetSpoolFileName(config) + std::string(kMetricsFileSuffix);
}

std::string GetStatsSpoolFileName(const Config& config) {
  return GetSpoolFileName(config) + std::string(kStatsFileSuffix);
}

std::filesystem::path GetMetricsSpoolFilePath(const Config& config) {
  return GetSpoolDirectory(config) / GetMetricsSpoolFileName(config);
}

std::filesystem::path GetStatsSpoolFilePath(const Config& config) {
  return GetSpoolDirectory(config) / GetStatsSpoolFileName(config);
}

std::chrono::nanoseconds GetFlushInterval(const Config& config) {
  // A negative interval cannot tick: it is treated like an absent one.
  if (config.FlushInterval > std::chrono::nanoseconds::zero()) return config.FlushInterval;
  return kDefaultFlushInterval;
}

Error MoveOrCopyFile(const std::filesystem::path& source,
                     const std::filesystem::path& destination) {
  if (::rename(source.c_str(), destination.c_str()) == 0) return {};
  // Another file system: the copy is made under a hidden temporary name beside the destination
  // (the Checkmk agent skips names that begin with a dot) and renamed over it, so that the agent
  // reads the previous file or the new one, never one cut short by a full file system.
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.Ok()) return ErrnoError("open", source, errno);
  int rawFd = -1;
  Result<std::filesystem::path> copy =
      CreateTempFile(destination.parent_path(),
                     fmt::format(".{}.", destination.filename().string()), kCopiedFileMode, rawFd);
  if (!copy) return copy.error();
  Fd out(rawFd);
  Error err = CopyContent(in.Get(), source, out.Get(), *copy);
  if (out.Close() != 0 && !err) err = ErrnoError("close", *copy, errno);
  if (!err && ::rename(copy->c_str(), destination.c_str()) != 0) {
    err = ErrnoError("rename", destination, errno);
  }
  if (err) {
    std::error_code ignored;
    std::filesystem::remove(*copy, ignored);
  }
  return err;
}

std::string GetChainMonitoringTimestamp(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::gmtime(std::chrono::system_clock::to_time_t(t)));
}

}  // namespace detail

// Runs one flush per tick of the spooler's periodic task. Flush errors are reported through
// logErrorIfNeeded, never to the runner, so the runner's own failure lines do not repeat them.
class Spooler::FlushTask final : public runner::Task {
 public:
  explicit FlushTask(Spooler& spooler) : spooler_(spooler) {}
  Error Run(const Context&) override {
    spooler_.LogErrorIfNeeded(spooler_.Flush());
    return {};
  }
  void Stop() override { log::Debug("Stopping Chain Monitoring spooler"); }

 private:
  Spooler& spooler_;
};

namespace {

constexpr std::string_view kFlushTaskName = "chainmonitoring_spooler";

void LogConfig(const Config& config) {
  if (!IsValidName(config.SpoolFileName)) {
    log::Debug("Using service name {} as spool file name", ToLowerASCII(config.Service));
  }
  if (config.FlushInterval == std::chrono::nanoseconds::zero()) {
    log::Debug("Using default value {} as flush interval", kDefaultFlushInterval);
  }
  if (config.AggregationInterval == std::chrono::nanoseconds::zero()) {
    log::Debug("Using default value {} as aggregation interval", kDefaultAggregationInterval);
  }
  if (PathMissing(config.SpoolDirectory)) {
    log::Debug("Using default spool directory {}", kDefaultSpoolDirectory);
  }
}

}  // namespace

Spooler::Spooler(Store& store, std::filesystem::path tempDirectory)
    : store_(store), tempDirectory_(std::move(tempDirectory)) {}

Spooler::~Spooler() {
  Stop();
  // Destroying the task joins its loop, whose flush takes lock_: not under lock_.
  std::unique_ptr<runner::PeriodicTask> task;
  {
    MutexLock lock(lock_);
    task = std::move(task_);
  }
}

Error Spooler::Start(const Context& ctx, WaitGroup* wg) {
  Config config;
  runner::PeriodicTask* task = nullptr;
  Context taskCtx = ctx;
  std::unique_ptr<runner::PeriodicTask> previous;
  {
    MutexLock lock(lock_);
    if (!config_) return Error::New("configuration not set");
    if (config_->IsDisabled) return {};
    if (Error err = Validate(config_)) return err;
    if (wg == nullptr) return Error::New("waitgroup not provided");
    config = *config_;
    auto [derived, cancel] = Context::WithCancel(ctx);
    taskCtx = derived;
    cancel_ = cancel;
    previous = std::move(task_);
    task_ = std::make_unique<runner::PeriodicTask>();
    task_->Name = kFlushTaskName;
    task_->Task = std::make_shared<FlushTask>(*this);
    task_->Interval = detail::GetFlushInterval(config);
    task = task_.get();
  }
  previous.reset();
  log::Debug("Starting Chain Monitoring spooler");
  LogConfig(config);
  task->Start(taskCtx, *wg);
  return {};
}

void Spooler::Stop() {
  std::function<void()> cancel;
  {
    MutexLock lock(lock_);
    cancel = cancel_;
  }
  if (cancel) cancel();
}

Error Spooler::Configure(const std::optional<Config>& config) {
  MutexLock lock(lock_);
  if (Error err = Validate(config)) return err;
  config_ = config;
  return {};
}

std::string Spooler::GetService() const {
  MutexLock lock(lock_);
  return config_ ? config_->Service : std::string(kServicePlaceholder);
}

std::chrono::nanoseconds Spooler::GetAggregationInterval() const {
  MutexLock lock(lock_);
  if (config_ && config_->AggregationInterval != std::chrono::nanoseconds::zero()) {
    return config_->AggregationInterval;
  }
  return kDefaultAggregationInterval;
}

std::optional<Config> Spooler::ConfigSnapshot() const {
  MutexLock lock(lock_);
  return config_;
}

std::filesystem::path Spooler::TempDirectory() const {
  if (!tempDirectory_.empty()) return tempDirectory_;
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : dir;
}

// The configuration is copied under the lock and the files are written without it: metric
// producers ask GetService on every update and must not wait for file I/O.
Error Spooler::Flush() {
  std::optional<Config> config = ConfigSnapshot();
  if (!config) return Error::New("configuration not set");
  if (Error err = FlushMetrics(*config)) return err;
  return FlushStats(*config);
}

Error Spooler::FlushMetrics(const Config& config) {
  return WriteSpoolFile(TempDirectory(), kMetricsKind, detail::GetMetricsSpoolFilePath(config),
                        {kMetricsHeader}, [&] {
                          return RenderBlocks(
                              [&](const Store::Visit& v) { return store_.ForEachMetric(v); },
                              [&](const std::string& check) { return CheckName(config, check); });
                        });
}

Error Spooler::FlushStats(const Config& config) {
  return WriteSpoolFile(TempDirectory(), kStatsKind, detail::GetStatsSpoolFilePath(config),
                        {kStatsHeader, kStatsFormat}, [&] {
                          const std::string timestamp =
                              detail::GetChainMonitoringTimestamp(std::chrono::system_clock::now());
                          return RenderBlocks(
                              [&](const Store::Visit& v) { return store_.ForEachStat(v); },
                              [&](const std::string& check) {
                                return fmt::format("{} {}", timestamp, CheckName(config, check));
                              });
                        });
}

void Spooler::LogErrorIfNeeded(const Error& err) {
  bool repeated = false;
  {
    MutexLock lock(lock_);
    if (!err) {
      previousError_.clear();
      return;
    }
    const std::string kind = ErrorKind(err);
    repeated = kind == previousError_;
    if (!repeated) previousError_ = kind;
  }
  if (repeated) {
    log::Debug("{}", err.Message());
  } else {
    log::WithError(err).Error("Failed to flush Chain Monitoring data");
  }
}

std::shared_ptr<GaugeMetric> Spooler::Gauge(std::string_view title, std::string_view subtitle) {
  return store_.Gauge(GetService(), title, subtitle);
}

std::shared_ptr<RateMetric> Spooler::Rate(std::string_view title, std::string_view subtitle) {
  return store_.Rate(GetService(), title, subtitle);
}

std::shared_ptr<HistogramMetric> Spooler::Histogram(std::string_view title) {
  // Asked before the store's lock is taken: the spooler's lock always comes first.
  return store_.Histogram(GetService(), title, GetAggregationInterval());
}

}  // namespace plo::chainmonitoring
