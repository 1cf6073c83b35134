/*
 * Tests the environment cache, the upper-casing of the train type, and which rolling-stock numbers
 * are accepted.
 */
#include "cmd/plo_dorn/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/base/testing/error_matchers.h"

namespace plo::entry {
namespace {

TEST(Env, FoundValuesAreRememberedMissingOnesAreNot) {
  ::unsetenv("PLO_ENV_TEST_VAR");
  // A missing variable gives `ErrNotFound` itself, with its fixed message.
  EXPECT_THAT(LookupEnv("PLO_ENV_TEST_VAR").error(), IsError(ErrNotFound));
  EXPECT_EQ(LookupEnv("PLO_ENV_TEST_VAR").error().Message(), "environment variable not found");

  ::setenv("PLO_ENV_TEST_VAR", "first", 1);
  EXPECT_EQ(LookupEnv("PLO_ENV_TEST_VAR").value(), "first");
  ::setenv("PLO_ENV_TEST_VAR", "second", 1);
  // Still "first": the value found earlier is cached, so the new value is never read.
  EXPECT_EQ(LookupEnv("PLO_ENV_TEST_VAR").value(), "first");
}

TEST(Env, TrainTypeIsUpperCasedNumberIsUnchanged) {
  ::setenv("KOVA_RSU_TYPE", "dornx1", 1);
  ::setenv("KOVA_RSU_NR", "02401", 1);
  // The type is upper-cased, while the number keeps its leading zero.
  EXPECT_EQ(GetRollingStockRSUType().value(), "DORNX1");
  EXPECT_EQ(GetRollingStockNumber().value(), "02401");
}

// A number that names no topic or designation counts as a missing one.
TEST(Env, RollingStockNumberIsDecimalUpTo65535) {
  // 65535 is the largest value a 16-bit number holds.
  for (const char* number : {"0", "2401", "02401", "65535"}) {
    EXPECT_OK(CheckRollingStockNumber(number)) << number;
  }
  // Each of these is rejected: empty, spaces, signs, hexadecimal, decimal points, letters, 65536,
  // or too many digits.
  for (const char* number : {"", " 2401 ", "2401 ", "+2401", "-1", "0x961", "24.01", "abc", "65536",
                             "99999999999999999999"}) {
    const Error err = CheckRollingStockNumber(number);
    EXPECT_THAT(err, IsError(ErrNotFound)) << number;
    EXPECT_EQ(err.Message(), fmt::format("KOVA_RSU_NR is \"{}\", not a rolling-stock number "
                                         "(decimal, 0 to 65535): counted as not set",
                                         number));
  }
}

}  // namespace
}  // namespace plo::entry
