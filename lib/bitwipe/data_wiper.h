// The one operation the JRU service needs of a wiper of sensitive bits.
#pragma once

#include <cstdint>
#include <span>

#include "lib/base/error.h"

namespace plo::bitwipe {

// What the JRU service holds: overwrites data in place.
class DataWiper {
 public:
  virtual ~DataWiper() = default;
  virtual Error Wipe(std::span<uint8_t> data) const = 0;
};

}  // namespace plo::bitwipe
