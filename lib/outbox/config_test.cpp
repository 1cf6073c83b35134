/*
 * Table test of Validate. Disabled sections pass whatever they hold. Enabled ones pass only with a
 * positive size, a known policy and a real writable directory, and each failure names its cause.
 */
#include "lib/outbox/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "lib/base/testing/error_matchers.h"
#include "lib/base/testing/temp_dir.h"

namespace plo::outbox {
namespace {

TEST(ValidateTest, ChecksEnabledSectionsOnly) {
  TempDir dir;
  const std::string readOnly = (dir.Path() / "ro").string();
  std::filesystem::create_directory(readOnly);
  ::chmod(readOnly.c_str(), 0500);
  // A regular file, to show that an existing path which is not a directory fails.
  const std::string file = dir.Write("file", "x");
  const std::string missing = (dir.Path() / "missing").string();
  struct Case {
    std::string name;
    Config config;
    bool valid;
    std::string named;  // a text the error must contain
  };
  // Positional entries follow Config's field order: Enabled, Directory, MaxSizeInMB, WhenFull.
  const Case cases[] = {
      {"off", Config{}, true, ""},
      {"off with nonsense", Config{.Directory = missing, .WhenFull = "x"}, true, ""},
      {"default policy", Config{true, dir.Path().string(), 1, ""}, true, ""},
      {"reject", Config{true, dir.Path().string(), 1, "reject"}, true, ""},
      {"no size", Config{true, dir.Path().string(), 0, ""}, false, "max_size_in_mb"},
      {"unknown policy", Config{true, dir.Path().string(), 1, "drop_newest"}, false, "drop_newest"},
      {"no directory", Config{true, "", 1, ""}, false, "directory"},
      {"missing directory", Config{true, missing, 1, ""}, false, missing},
      {"a file", Config{true, file, 1, ""}, false, file},
  };
  for (const Case& c : cases) {
    // Labels every failure below with the case's name.
    SCOPED_TRACE(c.name);
    Error err = Validate(c.config);
    if (c.valid) {
      EXPECT_OK(err);
    } else {
      EXPECT_THAT(err, IsError(ErrInvalidConfig));
      EXPECT_NE(err.Message().find(c.named), std::string::npos) << err.Message();
    }
  }
  // Root writes anywhere: the read-only case holds only for other users.
  if (::geteuid() != 0) {
    Error err = Validate(Config{true, readOnly, 1, ""});
    EXPECT_THAT(err, IsError(ErrInvalidConfig));
    EXPECT_NE(err.Message().find(readOnly), std::string::npos);
  }
}

}  // namespace
}  // namespace plo::outbox
