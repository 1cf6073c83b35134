#include "cmd/plo_dorn/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/base/testing/error_matchers.h"

namespace plo::entry {
namespace {

TEST(Env, FoundValuesAreRememberedMissingOnesAreNot) {
  ::unsetenv("PLO_ENV_TEST_VAR");
  EXPECT_THAT(lookupEnv("PLO_ENV_TEST_VAR").error(), IsError(ErrNotFound));
  EXPECT_EQ(lookupEnv("PLO_ENV_TEST_VAR").error().Message(), "environment variable not found");

  ::setenv("PLO_ENV_TEST_VAR", "first", 1);
  EXPECT_EQ(lookupEnv("PLO_ENV_TEST_VAR").value(), "first");
  ::setenv("PLO_ENV_TEST_VAR", "second", 1);
  EXPECT_EQ(lookupEnv("PLO_ENV_TEST_VAR").value(), "first");
}

TEST(Env, TrainTypeIsUpperCasedNumberIsUnchanged) {
  ::setenv("KOVA_RSU_TYPE", "dornx1", 1);
  ::setenv("KOVA_RSU_NR", " 2401 ", 1);
  EXPECT_EQ(GetRollingStockRSUType().value(), "DORNX1");
  EXPECT_EQ(GetRollingStockNumber().value(), " 2401 ");
}

}  // namespace
}  // namespace plo::entry
