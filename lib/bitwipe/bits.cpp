/*
 * Reads and clears pieces of a byte through BuildMask, and joins fields that span bytes piece by
 * piece through WalkSlice.
 */
#include "lib/bitwipe/bits.h"

namespace plo::bitwipe {

const Error ErrInvalidRange = Error::New("tarnwipe: invalid range");

Result<uint8_t> WipeBits(uint8_t byte, unsigned start, unsigned length) {
  if (byte == 0) return byte;
  if (start + length > 8) return Fail(ErrInvalidRange);
  return static_cast<uint8_t>(byte & ~BuildMask(start, length));
}

Result<uint8_t> Extract(uint8_t byte, unsigned start, unsigned length) {
  if (start + length > 8) return Fail(ErrInvalidRange);
  // The shift moves the piece to the low bits: for byte 0xB6, start 3 and length 2, (0xB6 & 0x18)
  // >> 3 gives 2.
  return static_cast<uint8_t>((byte & BuildMask(start, length)) >> (8 - start - length));
}

Result<uint64_t> ExtractFromSlice(std::span<const uint8_t> data, uint64_t start, uint64_t length) {
  uint64_t value = 0;
  // WalkSlice hands out pieces within their byte only, so Extract's check cannot fail here.
  Error err =
      WalkSlice(data, start, length, [&](size_t i, unsigned pieceStart, unsigned pieceLength) {
        // Each piece shifts the value left by its width: 0x9A, then the top 3 bits of 0x5F, gives
        // 154 << 3 + 2 = 1234.
        value = (value << pieceLength) +
                ((data[i] & BuildMask(pieceStart, pieceLength)) >> (8 - pieceStart - pieceLength));
        return Error{};
      });
  if (err) return Fail(std::move(err));
  return value;
}

}  // namespace plo::bitwipe
