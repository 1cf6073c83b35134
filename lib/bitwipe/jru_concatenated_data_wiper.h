// Wiping of concatenated JRU messages: the walk from message to message by the length field each
// one carries, applying the one-message wiper to each in turn.
#pragma once

#include <cstdint>
#include <span>

#include "lib/base/error.h"
#include "lib/bitwipe/bits.h"
#include "lib/bitwipe/data_wiper.h"
#include "lib/bitwipe/jru_data_wiper.h"

namespace plo::bitwipe {

// Walks concatenated JRU messages: each holds its own length in bytes (the whole message) at
// lengthLocation, relative to its start, and is wiped with the inner wiper. Succeeds only when
// the walk ends exactly at the end of the data. Immutable, like the inner wiper.
class JRUConcatenatedDataWiper final : public DataWiper {
 public:
  JRUConcatenatedDataWiper(Range lengthLocation, JRUDataWiper wiper)
      : lengthLocation_(lengthLocation), wiper_(std::move(wiper)) {}

  // Fails, leaving the messages before the failure wiped, with ErrInvalidRange when the rest of
  // the data cannot hold the length field, with "tarnwipe: invalid range: end %d exceeds data
  // length %d" when a length claims more bytes than remain, with "tarnwipe: invalid range:
  // length 0 at offset %d" when a length is 0 (the walk would never move on), and with the inner
  // wiper's error.
  Error Wipe(std::span<uint8_t> data) const override;

 private:
  Range lengthLocation_;
  JRUDataWiper wiper_;
};

JRUConcatenatedDataWiper NewJRUConcatenatedDataWiper(Range lengthLocation, JRUDataWiper wiper);

}  // namespace plo::bitwipe
