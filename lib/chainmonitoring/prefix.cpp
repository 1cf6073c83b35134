/*
 * Turns a Prefix into its text by indexing a table with the enum's value, and joins any further
 * parts onto it with underscores.
 */
#include "lib/chainmonitoring/prefix.h"

#include <array>

namespace plo::chainmonitoring {

namespace {
constexpr std::array<std::string_view, 4> kPrefixTexts = {"FromRS", "ToRS", "FromKOVA", "ToKOVA"};
constexpr std::string_view kNameSeparator = "_";
}  // namespace

// at() throws for a value past the table's four entries.
std::string_view Text(Prefix prefix) { return kPrefixTexts.at(static_cast<size_t>(prefix)); }

std::string GetName(Prefix prefix, std::initializer_list<std::string_view> names) {
  std::string name(Text(prefix));
  for (std::string_view n : names) {
    name += kNameSeparator;
    name += n;
  }
  return name;
}

}  // namespace plo::chainmonitoring
