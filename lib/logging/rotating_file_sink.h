// A log file that rotates by size: before a write that would make the file larger than its
// limit, the file is renamed with the rotation time (UTC) inserted before its extension
// (app.log -> app-2025-06-26T13-27-18.123.log) and writing continues in a new file under the
// configured name. At most kMaxRotatedFiles rotated files are kept, and none older than
// kMaxRotatedAge. Internal to the logging library.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>

namespace plo::log::internal {

inline constexpr uint64_t kMebibyte = 1024 * 1024;

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr uint64_t kDefaultMaxBytes = 5 * kMebibyte;
  static constexpr size_t kMaxRotatedFiles = 3;
  static constexpr std::chrono::hours kMaxRotatedAge{24};
  // Owner reads and writes, group reads (before the umask): logs may hold train data.
  static constexpr mode_t kFileMode = 0640;

  // Opens (or creates, with missing parent directories) the file for appending. A file that
  // cannot be opened is tried again at the next write; until then lines are lost.
  RotatingFileSink(std::filesystem::path path, uint64_t maxBytes);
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

  const std::filesystem::path path_;
  const uint64_t maxBytes_;
  // Guarded by base_sink's mutex_.
  int fd_ = -1;
  uint64_t size_ = 0;  // bytes in the current file
  std::chrono::system_clock::time_point lastRotation_{};
};

}  // namespace plo::log::internal
