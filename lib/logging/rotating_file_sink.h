// A log file that rotates by size: before a write that would make the file larger than its
// limit, the file is renamed with the rotation time (UTC) inserted before its extension
// (app.log -> app-2025-06-26T13-27-18.123.log) and writing continues in a new file under the
// configured name. At most kMaxRotatedFiles rotated files are kept, and none older than
// kMaxRotatedAge. A line that cannot be written (a full disk, a file that cannot be opened) is
// lost: it is counted (log::FailedWrites), the first of a run of failures is reported on standard
// error, and what was written of it is cut off again (or, where that fails, ended before the
// next line), so that every line of the file parses by itself. Internal to the logging library.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>

namespace plo::log::detail {

inline constexpr uint64_t kMebibyte = 1024 * 1024;

// The lines every log file of the process lost (read by log::FailedWrites).
std::atomic<uint64_t>& FailedWriteCount();

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr uint64_t kDefaultMaxBytes = 5 * kMebibyte;
  static constexpr size_t kMaxRotatedFiles = 3;
  static constexpr std::chrono::hours kMaxRotatedAge{24};
  // Owner reads and writes, group reads (before the umask): logs may hold train data.
  static constexpr mode_t kFileMode = 0640;

  // Opens (or creates, with missing parent directories) the file for appending. A file that
  // cannot be opened is tried again at the next write; until then lines are lost. Failures are
  // reported on report (standard error by default).
  RotatingFileSink(std::filesystem::path path, uint64_t maxBytes, std::FILE* report = stderr);
  ~RotatingFileSink() override;

  // The name of `path` rotated at `time` (milliseconds, UTC).
  static std::filesystem::path RotatedName(const std::filesystem::path& path,
                                           std::chrono::system_clock::time_point time);

 protected:
  // Both run under base_sink's mutex.
  void sink_it_(const spdlog::details::log_msg& msg) override;
  // Nothing to do: every line is handed to the kernel by its own write.
  void flush_() override {}

 private:
  bool Open();
  void Close();
  void Rotate();
  void RemoveOldRotated() const;
  // Ends a line left torn by a failed write that could not be cut off, if the file ends in one.
  bool EndTornLine();
  // A line was lost (errno tells why) / written.
  void Lost(int error);
  void Written();

  const std::filesystem::path path_;
  const uint64_t maxBytes_;
  std::FILE* const report_;
  // Guarded by base_sink's mutex_.
  int fd_ = -1;
  uint64_t size_ = 0;  // bytes in the current file
  std::chrono::system_clock::time_point lastRotation_{};
  uint64_t lostInRun_ = 0;  // lines lost since the last line written
  bool mayBeTorn_ = false;  // a failed write could not be cut off: the file may end in a line
};

}  // namespace plo::log::detail
