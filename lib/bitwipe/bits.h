// The bit arithmetic of JRU data. Bits are numbered from the most significant bit of the first
// byte: bit 0 is the value 128 of byte 0, bit 7 the value 1 of byte 0, bit 8 the value 128 of
// byte 1. A range of bits is visited byte by byte as pieces within each byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/base/error.h"

namespace plo::bitwipe {

// "tarnwipe: invalid range": a range reaches beyond the data, or a piece beyond its byte.
extern const Error ErrInvalidRange;

// Bits Start to Start + Length - 1; Length 0 is an empty range.
struct Range {
  uint64_t Start = 0;
  uint64_t Length = 0;
  bool operator==(const Range&) const = default;
};

// The bits start to start + length - 1 of one byte set, counted from its most significant bit;
// 255 for start 0 and length 8. Requires start + length <= 8.
constexpr uint8_t BuildMask(unsigned start, unsigned length) {
  return static_cast<uint8_t>((0xFFu >> start) & (0xFFu << (8 - length - start)));
}

// The byte with the bits start to start + length - 1 cleared; ErrInvalidRange when they reach
// beyond the byte. A zero byte is zero whatever the piece.
Result<uint8_t> WipeBits(uint8_t byte, unsigned start, unsigned length);

// The number written in the bits start to start + length - 1 of the byte; ErrInvalidRange when
// they reach beyond the byte.
Result<uint8_t> Extract(uint8_t byte, unsigned start, unsigned length);

// Calls callback(byte index, first bit within that byte, number of bits within that byte) for
// each byte that the bits start to start + length - 1 of data touch, in order. A length of 0
// does nothing; a range beyond the data is ErrInvalidRange (nothing is visited). An error of the
// callback stops the walk and is returned.
template <typename Callback>
Error WalkSlice(std::span<const uint8_t> data, uint64_t start, uint64_t length,
                Callback&& callback) {
  if (length == 0) return {};
  // In this form neither side can overflow, whatever start and length hold.
  const uint64_t bits = uint64_t{data.size()} * 8;
  if (start > bits || length > bits - start) return ErrInvalidRange;
  const uint64_t first = start / 8;
  const uint64_t last = (start + length - 1) / 8;
  const auto startBit = static_cast<unsigned>(start % 8);
  if (first == last)
    return callback(static_cast<size_t>(first), startBit, static_cast<unsigned>(length));
  if (Error err = callback(static_cast<size_t>(first), startBit, 8 - startBit)) return err;
  for (uint64_t i = first + 1; i < last; ++i) {
    if (Error err = callback(static_cast<size_t>(i), 0u, 8u)) return err;
  }
  const auto endBit = static_cast<unsigned>((start + length) % 8);
  return callback(static_cast<size_t>(last), 0u, endBit == 0 ? 8u : endBit);
}

// The unsigned number written in the bits start to start + length - 1 of data, most significant
// bit first across bytes; ErrInvalidRange when the range reaches beyond the data.
Result<uint64_t> ExtractFromSlice(std::span<const uint8_t> data, uint64_t start, uint64_t length);

}  // namespace plo::bitwipe
