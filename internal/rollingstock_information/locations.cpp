#include "internal/rollingstock_information/locations.h"

#include <array>
#include <string>

namespace plo::rollingstock_information {

namespace {

const std::string kCabinGroup = "Cabin";
const std::string kDeckGroup = "Deck";
const std::string kUnitGroup = "UnitSensor";

// The groups of re (index 0: the whole name) when it matches all of name.
template <size_t N>
std::optional<std::array<re2::StringPiece, N>> MatchWhole(const RE2& re, std::string_view name) {
  std::array<re2::StringPiece, N> groups;
  if (!re.Match(name, 0, name.size(), RE2::ANCHOR_BOTH, groups.data(), groups.size())) {
    return std::nullopt;
  }
  return groups;
}

// The text of the named group; the expressions define every group asked for.
template <size_t N>
std::string_view Group(const RE2& re, const std::array<re2::StringPiece, N>& groups,
                       const std::string& name) {
  return groups.at(re.NamedCapturingGroups().at(name));
}

// A group of one decimal digit as its number.
uint32_t Digit(std::string_view digit) { return static_cast<uint32_t>(digit.front() - '0'); }

}  // namespace

LocationPatterns::LocationPatterns()
    : inside_(kInsideTemperaturePattern),
      outside_(kOutsideTemperaturePattern),
      speed_(kSpeedPattern) {}

std::optional<InsideLocation> LocationPatterns::MatchInsideTemperature(
    std::string_view name) const {
  auto groups = MatchWhole<4>(inside_, name);
  if (!groups) return std::nullopt;
  return InsideLocation{.Cabin = Digit(Group(inside_, *groups, kCabinGroup)),
                        .Deck = std::string(Group(inside_, *groups, kDeckGroup)),
                        .Unit = Digit(Group(inside_, *groups, kUnitGroup))};
}

std::optional<uint32_t> LocationPatterns::MatchOutsideTemperature(std::string_view name) const {
  auto groups = MatchWhole<2>(outside_, name);
  if (!groups) return std::nullopt;
  return Digit(Group(outside_, *groups, kCabinGroup));
}

std::optional<uint32_t> LocationPatterns::MatchSpeed(std::string_view name) const {
  auto groups = MatchWhole<2>(speed_, name);
  if (!groups) return std::nullopt;
  return Digit(Group(speed_, *groups, kCabinGroup));
}

}  // namespace plo::rollingstock_information
