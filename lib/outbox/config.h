// The `outbox` section of the configuration file: whether sends go through the on-disk outbox,
// where it lives, how large it may grow and what happens when it is full. The loader fills it
// verbatim; Validate checks it at start-up, before anything is stored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace plo::outbox {

inline constexpr std::string_view kDropOldest = "drop_oldest";
inline constexpr std::string_view kReject = "reject";
// What the service logs, fatally, when the outbox cannot be opened at start.
inline constexpr std::string_view kCannotOpen = "cannot open outbox";

// What a store that is full does with a new message.
enum class WhenFull { DropOldest, Reject };

struct Config {
  bool Enabled = false;     // absent: off, and sends go straight to the broker
  std::string Directory;    // where the store file lives; must exist and be writable
  int64_t MaxSizeInMB = 0;  // the most the store may take on disk; required, above 0
  std::string WhenFull;     // kDropOldest or kReject; absent: kDropOldest
};

// Every error of Validate wraps this one.
extern const Error ErrInvalidConfig;  // "invalid outbox configuration"

// The policy named by config.WhenFull (kDropOldest when empty), or an error naming the text.
Result<outbox::WhenFull> ParseWhenFull(std::string_view text);

// For an enabled section: the size is above 0, the policy is known, the directory exists, is a
// directory, takes a new file and has at least one MiB free. Each error names the directory.
// A disabled section is always valid.
Error Validate(const Config& config);

}  // namespace plo::outbox
