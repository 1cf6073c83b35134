// Zeroing of configured bit ranges inside one JRU message, so that sensitive items never leave
// the train.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/base/error.h"
#include "lib/bitwipe/bits.h"
#include "lib/bitwipe/data_wiper.h"

namespace plo::bitwipe {

// Zeroes its ranges, relative to the start of one JRU message. Immutable: safe from any number of
// threads, each wiping its own data.
class JRUDataWiper final : public DataWiper {
 public:
  explicit JRUDataWiper(std::vector<Range> ranges);

  // Each range in order; the first that reaches beyond the data stops the wipe with
  // ErrInvalidRange, the ranges before it stay wiped. The same as walking each range with
  // WalkSlice and WipeBits, with the byte masks of each range worked out once, up front (the
  // wiper runs for every message of every JRU push).
  Error Wipe(std::span<uint8_t> data) const override;

 private:
  // A non-empty range as the bytes it touches: the first and the last byte with the bits to
  // clear in each (only FirstMask when they are one byte), whole bytes between.
  struct Prepared {
    bitwipe::Range Range;
    size_t FirstByte;
    size_t LastByte;
    uint8_t FirstMask;
    uint8_t LastMask;
  };
  std::vector<Prepared> ranges_;
};

JRUDataWiper NewJRUDataWiper(std::vector<Range> ranges);

}  // namespace plo::bitwipe
