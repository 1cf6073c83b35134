/*
 * Checks the outbox section before the service stores anything: the size, the full-store policy,
 * and that the directory exists, takes a new file and has space. Every failure wraps
 * ErrInvalidConfig.
 */
#include "lib/outbox/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace plo::outbox {

const Error ErrInvalidConfig = Error::New("invalid outbox configuration");

namespace {

// 1 MiB (1 << 20 = 1048576 bytes), the least free space Validate accepts.
constexpr uint64_t kMinFreeBytes = uint64_t{1} << 20;
constexpr std::string_view kProbeName = ".outbox-write-probe";

Error Invalid(std::string text) {
  // Wrapping keeps ErrInvalidConfig matchable by Is while the message starts with its text.
  return Error::Wrapping(fmt::format("{}: {}", ErrInvalidConfig, text), {ErrInvalidConfig});
}

}  // namespace

Result<outbox::WhenFull> ParseWhenFull(std::string_view text) {
  // An absent when_full arrives as an empty string and means the default.
  if (text.empty() || text == kDropOldest) return outbox::WhenFull::DropOldest;
  if (text == kReject) return outbox::WhenFull::Reject;
  return Fail(
      Invalid(fmt::format("when_full '{}' is neither {} nor {}", text, kDropOldest, kReject)));
}

Error Validate(const Config& config) {
  if (!config.Enabled) return {};
  if (config.MaxSizeInMB <= 0) {
    return Invalid(fmt::format("max_size_in_mb {} is not above 0", config.MaxSizeInMB));
  }
  if (auto policy = ParseWhenFull(config.WhenFull); !policy) return policy.error();
  const std::string& dir = config.Directory;
  if (dir.empty()) return Invalid("directory is empty");
  std::error_code ec;
  // The error_code overload does not throw: a missing or unreadable path just reads as not a
  // directory.
  if (!std::filesystem::is_directory(dir, ec)) {
    return Invalid(fmt::format("directory {} does not exist or is not a directory", dir));
  }
  const std::string probe = (std::filesystem::path(dir) / kProbeName).string();
  // Creating a real file, rather than reading permission bits, tests writability as the process
  // actually has it.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Invalid(fmt::format("directory {} is not writable: {}", dir, std::strerror(errno)));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) {
    return Invalid(fmt::format("directory {}: {}", dir, std::strerror(errno)));
  }
  // f_bavail counts the blocks free to unprivileged users, in units of f_frsize. For example, 200
  // blocks of 4096 bytes is 819200 bytes, which is below the minimum.
  if (uint64_t{fs.f_bavail} * fs.f_frsize < kMinFreeBytes) {
    return Invalid(fmt::format("directory {} is full (less than 1 MiB free)", dir));
  }
  return {};
}

}  // namespace plo::outbox
