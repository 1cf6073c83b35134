// ASCII case handling for the service's keys, names and keywords, which are ASCII by definition:
// bytes outside A-Z are never changed, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace plo {

// s with A-Z turned into a-z.
std::string ToLowerASCII(std::string_view s);

// s with a-z turned into A-Z.
std::string ToUpperASCII(std::string_view s);

// True when a and b are equal once A-Z are turned into a-z.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace plo
