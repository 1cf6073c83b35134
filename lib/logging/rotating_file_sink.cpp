/*
 * Writes formatted log lines to one file through an append-mode descriptor and rotates it when the
 * next line would pass maxBytes: the file is closed, renamed to stem-time.ext in the same
 * directory using its UTC rotation time, and reopened empty. Rotated files older than
 * kMaxRotatedAge are deleted, and of the rest only the kMaxRotatedFiles newest are kept, both at
 * construction and after each rotation. Failed writes are counted in a process-wide counter that
 * FailedWrites reads and are reported once per run of failures, and a line that may have been left
 * half-written is ended before the next line.
 */
#include "lib/logging/rotating_file_sink.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace plo::log::detail {

namespace {

// The rotation time in a rotated name; 'd' stands for a digit.
constexpr std::string_view kRotatedTimePattern = "dddd-dd-ddTdd-dd-dd.ddd";
constexpr int kTmYearBase = 1900;

// Positions marked 'd' accept any digit and every other position must match exactly, so
// RemoveOldRotated skips files that merely share the stem and extension.
bool MatchesRotatedTime(std::string_view text) {
  if (text.size() != kRotatedTimePattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char want = kRotatedTimePattern[i];
    const char got = text[i];
    if (want == 'd' ? (got < '0' || got > '9') : got != want) return false;
  }
  return true;
}

// Loops because write may write fewer bytes than asked. An interrupted call is retried; any other
// error returns false with errno set, possibly after part of the data was written.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// A function-local static, so the counter is initialised on first use whatever the order of static
// initialisation; every sink adds to it.
std::atomic<uint64_t>& FailedWriteCount() {
  static std::atomic<uint64_t> count{0};
  return count;
}

RotatingFileSink::RotatingFileSink(std::filesystem::path path, uint64_t maxBytes, std::FILE* report)
    : path_(std::move(path)), maxBytes_(maxBytes), report_(report) {
  if (Open()) RemoveOldRotated();
}

RotatingFileSink::~RotatingFileSink() { Close(); }

// For app.log rotated at 12:34:56.789 UTC, the name is app-YYYY-MM-DDT12-34-56.789.log,
// zero-padded, in the same directory. The milliseconds are the part of time below whole seconds.
std::filesystem::path RotatingFileSink::RotatedName(const std::filesystem::path& path,
                                                    std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(time);
  const std::time_t t = system_clock::to_time_t(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  const std::string name = fmt::format(
      "{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", path.stem().string(),
      utc.tm_year + kTmYearBase, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
      duration_cast<milliseconds>(time - seconds).count(), path.extension().string());
  return path.parent_path() / name;
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  // A descriptor closed after a failure is reopened here, so writing resumes once the cause
  // clears.
  if (fd_ < 0 && !Open()) return Lost(errno);
  // A line longer than the limit still goes into a fresh file rather than rotating forever.
  if (size_ > 0 && size_ + line.size() > maxBytes_) Rotate();
  if (fd_ < 0) return Lost(errno);
  if (!EndTornLine() || !WriteAll(fd_, line.data(), line.size())) {
    const int error = errno;
    // The part of the line that was written goes again (shrinking needs no room); should that
    // fail too, the next line written ends it first.
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) mayBeTorn_ = true;
    // Reopened (and its size taken afresh) at the next write.
    Close();
    return Lost(error);
  }
  size_ += line.size();
  Written();
}

// After a failed write that could not be truncated away, reads the file's last byte. If it is not
// a newline, a newline is written so the next line starts on a line of its own; an empty file
// needs nothing.
bool RotatingFileSink::EndTornLine() {
  if (!mayBeTorn_) return true;
  char last = '\n';
  if (size_ > 0 && ::pread(fd_, &last, 1, static_cast<off_t>(size_ - 1)) != 1) return false;
  if (last != '\n') {
    if (!WriteAll(fd_, "\n", 1)) return false;
    ++size_;
  }
  mayBeTorn_ = false;
  return true;
}

void RotatingFileSink::Lost(int error) {
  FailedWriteCount().fetch_add(1, std::memory_order_relaxed);
  // Only the first loss of a run is reported; lostInRun_ keeps counting for Written.
  if (lostInRun_++ > 0) return;
  fmt::print(report_, "log file {}: cannot write ({}): log lines are lost until it works again\n",
             path_.string(), std::strerror(error));
  std::fflush(report_);
}

void RotatingFileSink::Written() {
  if (lostInRun_ == 0) return;
  fmt::print(report_, "log file {}: writing again; {} log lines were lost\n", path_.string(),
             lostInRun_);
  std::fflush(report_);
  lostInRun_ = 0;
}

// Parent-directory errors are ignored and left for open to report. fstat supplies the current
// size, so an existing file's earlier contents count toward maxBytes.
bool RotatingFileSink::Open() {
  std::error_code ec;
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  return true;
}

void RotatingFileSink::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

void RotatingFileSink::Rotate() {
  using namespace std::chrono;
  Close();
  // Rotated names must be unique: two rotations within one millisecond, or a name left by an
  // earlier run, would otherwise overwrite a rotated file.
  system_clock::time_point time = std::max<system_clock::time_point>(
      floor<milliseconds>(system_clock::now()), lastRotation_ + milliseconds(1));
  std::error_code ec;
  while (std::filesystem::exists(RotatedName(path_, time), ec)) time += milliseconds(1);
  lastRotation_ = time;
  // If the rename fails, the file stays in place and Open reopens it with its old size.
  std::filesystem::rename(path_, RotatedName(path_, time), ec);
  Open();
  RemoveOldRotated();
}

void RotatingFileSink::RemoveOldRotated() const {
  const std::filesystem::path dir = path_.has_parent_path() ? path_.parent_path() : ".";
  const std::string prefix = path_.stem().string() + "-";
  const std::string extension = path_.extension().string();
  const auto now = std::filesystem::file_time_type::clock::now();

  std::vector<std::filesystem::path> kept;
  std::error_code ec;
  // An error opening or advancing the directory ends the scan without removing anything further.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.size() < prefix.size() + extension.size() || !name.starts_with(prefix) ||
        !name.ends_with(extension)) {
      continue;
    }
    const std::string_view time = std::string_view(name).substr(
        prefix.size(), name.size() - prefix.size() - extension.size());
    if (!MatchesRotatedTime(time)) continue;
    std::error_code timeError;
    const auto modified = entry.last_write_time(timeError);
    // A file whose modification time cannot be read is never removed for age, only for count.
    if (!timeError && now - modified > kMaxRotatedAge) {
      std::filesystem::remove(entry.path(), timeError);
      continue;
    }
    kept.push_back(entry.path());
  }
  if (kept.size() <= kMaxRotatedFiles) return;
  // The time in the name orders the rotated files; the newest come first.
  std::sort(kept.begin(), kept.end(), std::greater<>());
  for (size_t i = kMaxRotatedFiles; i < kept.size(); ++i) {
    std::filesystem::remove(kept[i], ec);
  }
}

}  // namespace plo::log::detail

namespace plo::log {

uint64_t FailedWrites() { return detail::FailedWriteCount().load(std::memory_order_relaxed); }

}  // namespace plo::log
