// Where a temperature or speed was measured, taken from the name of its measurement: three
// regular expressions (RE2 syntax, matched against the whole name, case-sensitive) with named
// groups for the cabin digit, the deck word and the climate unit.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plo::rollingstock_information {

inline constexpr std::string_view kInsideTemperaturePattern =
    R"(^(?P<Cabin>[0-9])Temp\. (?P<Deck>[a-z]+) WE(?P<UnitSensor>[1-2]) 0\.5 degC/bit$)";
inline constexpr std::string_view kOutsideTemperaturePattern =
    R"(^(?P<Cabin>[0-9])Buiten temperatuur 0\.5 degC/bit$)";
inline constexpr std::string_view kSpeedPattern = R"(^(?P<Cabin>[0-9])2A1_treinsnelheid$)";

// The deck words of an inside temperature name; any other word names no deck.
inline constexpr std::string_view kUpperDeckWord = "boven";
inline constexpr std::string_view kLowerDeckWord = "beneden";

struct InsideLocation {
  uint32_t Cabin = 0;
  std::string Deck;   // the deck word as written
  uint32_t Unit = 0;  // climate unit, 1 or 2
};

// The three expressions, compiled once; matching is safe from any thread.
class LocationPatterns {
 public:
  LocationPatterns();
  LocationPatterns(const LocationPatterns&) = delete;
  LocationPatterns& operator=(const LocationPatterns&) = delete;

  // Each: the location, or nothing when the name does not match its expression.
  std::optional<InsideLocation> MatchInsideTemperature(std::string_view name) const;
  std::optional<uint32_t> MatchOutsideTemperature(std::string_view name) const;
  std::optional<uint32_t> MatchSpeed(std::string_view name) const;

 private:
  const RE2 inside_;
  const RE2 outside_;
  const RE2 speed_;
};

}  // namespace plo::rollingstock_information
