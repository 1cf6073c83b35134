/*
 * Table tests of the three location patterns. They check what each pattern accepts and the cabin,
 * deck and unit read from its named groups. They also check names rejected for a missing or extra
 * digit, wrong case or punctuation, an out-of-range unit, invalid UTF-8, leading or trailing
 * whitespace, a trailing newline, and a very long input.
 */
#include "internal/rollingstock_information/locations.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace plo::rollingstock_information {
namespace {

TEST(LocationPatternsTest, InsideTemperatureNames) {
  struct Case {
    std::string name;
    std::optional<InsideLocation> want;
  };
  const std::vector<Case> cases = {
      {"3Temp. boven WE1 0.5 degC/bit", InsideLocation{3, "boven", 1}},
      {"3Temp. beneden WE2 0.5 degC/bit", InsideLocation{3, "beneden", 2}},
      {"0Temp. midden WE1 0.5 degC/bit", InsideLocation{0, "midden", 1}},
      {"Temp. boven WE1 0.5 degC/bit", std::nullopt},    // no cabin digit
      {"Temp. boven WE1", std::nullopt},                 // no cabin, no unit text
      {"12Temp. boven WE1 0.5 degC/bit", std::nullopt},  // one digit only
      {"3Temp. boven WE3 0.5 degC/bit", std::nullopt},   // units 1 and 2 only
      {"3Temp. Boven WE1 0.5 degC/bit", std::nullopt},   // case-sensitive
      {"3temp. boven WE1 0.5 degC/bit", std::nullopt},
      {"3Temp! boven WE1 0.5 degC/bit", std::nullopt},  // the dots are dots
      {"3Temp. boven WE1 0x5 degC/bit", std::nullopt},
      {" 3Temp. boven WE1 0.5 degC/bit", std::nullopt},  // anchored at both ends
      {"3Temp. boven WE1 0.5 degC/bit ", std::nullopt},
      {"3Temp. boven WE1 0.5 degC/bit\n", std::nullopt},
      {"3Temp. bo\xffven WE1 0.5 degC/bit", std::nullopt},  // not UTF-8
      {"", std::nullopt},
  };
  const LocationPatterns patterns;
  for (const Case& c : cases) {
    std::optional<InsideLocation> got = patterns.MatchInsideTemperature(c.name);
    // An ASSERT is used so the checks below only dereference want when both sides hold a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->Cabin, c.want->Cabin) << c.name;
    EXPECT_EQ(got->Deck, c.want->Deck) << c.name;
    EXPECT_EQ(got->Unit, c.want->Unit) << c.name;
  }
}

TEST(LocationPatternsTest, OutsideTemperatureAndSpeedNames) {
  struct Case {
    std::string name;
    std::optional<uint32_t> outside;
    std::optional<uint32_t> speed;
  };
  // Every name is run through both patterns, and at most one of them matches.
  const std::vector<Case> cases = {
      {"1Buiten temperatuur 0.5 degC/bit", 1, std::nullopt},
      {"9Buiten temperatuur 0.5 degC/bit", 9, std::nullopt},
      {"Buiten temperatuur 0.5 degC/bit", std::nullopt, std::nullopt},
      {"1Buiten temperatuur 0,5 degC/bit", std::nullopt, std::nullopt},
      {"1buiten temperatuur 0.5 degC/bit", std::nullopt, std::nullopt},
      {"12A1_treinsnelheid", std::nullopt, 1},
      {"22A1_treinsnelheid", std::nullopt, 2},
      {"2A1_treinsnelheid", std::nullopt, std::nullopt},
      {"12A1_treinsnelheid_x", std::nullopt, std::nullopt},
      {"x12A1_treinsnelheid", std::nullopt, std::nullopt},
      {"12a1_treinsnelheid", std::nullopt, std::nullopt},
      {std::string(1 << 16, '1') + "2A1_treinsnelheid", std::nullopt, std::nullopt},
  };
  const LocationPatterns patterns;
  for (const Case& c : cases) {
    // Comparing optionals covers the no-match cases as well.
    EXPECT_EQ(patterns.MatchOutsideTemperature(c.name), c.outside) << c.name;
    EXPECT_EQ(patterns.MatchSpeed(c.name), c.speed) << c.name;
  }
}

}  // namespace
}  // namespace plo::rollingstock_information
