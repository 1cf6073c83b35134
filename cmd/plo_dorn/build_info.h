// Build identity, fixed when the program is built (see the PLO_VERSION and PLO_BUILD_DATE cache
// variables of the top-level CMakeLists.txt).
#pragma once

namespace plo::entry {

extern const char* const kVersion;
extern const char* const kBuildDate;

}  // namespace plo::entry
