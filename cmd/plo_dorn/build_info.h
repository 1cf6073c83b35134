// Build identity, fixed when the program is built (see the PLO_VERSION and PLO_BUILD_DATE cache
// variables of the top-level CMakeLists.txt).
#pragma once

namespace plo::entry {

extern const char* const Version;
extern const char* const BuildDate;

}  // namespace plo::entry
