/*
 * Bit-level helpers and two wipers over byte spans, where bit 0 is the most significant bit of
 * byte 0. WipeBits and Extract act on a piece of one byte through BuildMask. ExtractFromSlice
 * joins the pieces that WalkSlice yields into one big-endian number. JRUDataWiper turns each range
 * into first and last byte masks once, at construction, and Wipe applies them.
 * JRUConcatenatedDataWiper reads each message's length with ExtractFromSlice and hands that
 * message to the inner wiper.
 */
#include "lib/bitwipe/bitwipe.h"

#include <fmt/format.h>

#include <limits>

namespace plo::bitwipe {

const Error ErrInvalidRange = Error::New("tarnwipe: invalid range");

Result<uint8_t> WipeBits(uint8_t byte, unsigned start, unsigned length) {
  // A zero byte is returned unchanged before the range check, so even an out-of-range piece
  // succeeds on it: WipeBits(0x00, 5, 9) gives 0.
  if (byte == 0) return byte;
  if (start + length > 8) return Fail(ErrInvalidRange);
  return static_cast<uint8_t>(byte & ~BuildMask(start, length));
}

Result<uint8_t> Extract(uint8_t byte, unsigned start, unsigned length) {
  if (start + length > 8) return Fail(ErrInvalidRange);
  // Masks the piece and shifts it down to the low bits: 0b10110110 with start 3 and length 2 masks
  // 0x18 to 0b00010000, and the shift by 8 - 3 - 2 = 3 gives 0b10.
  return static_cast<uint8_t>((byte & BuildMask(start, length)) >> (8 - start - length));
}

Result<uint64_t> ExtractFromSlice(std::span<const uint8_t> data, uint64_t start, uint64_t length) {
  uint64_t value = 0;
  // WalkSlice hands out pieces within their byte only, so Extract's check cannot fail here.
  Error err =
      WalkSlice(data, start, length, [&](size_t i, unsigned pieceStart, unsigned pieceLength) {
        // Each piece is appended below the bits read so far: bytes 12 34 56 with start 4 and
        // length 16 give 0x2, then 0x234, then 0x2345.
        value = (value << pieceLength) +
                ((data[i] & BuildMask(pieceStart, pieceLength)) >> (8 - pieceStart - pieceLength));
        return Error{};
      });
  if (err) return Fail(std::move(err));
  return value;
}

JRUDataWiper::JRUDataWiper(std::vector<Range> ranges) {
  ranges_.reserve(ranges.size());
  for (const Range& r : ranges) {
    if (r.Length == 0) continue;  // empty: changes nothing, never fails
    Prepared p{.range = r, .firstByte = 0, .lastByte = 0, .firstMask = 0, .lastMask = 0};
    // A range that ends beyond 2^64 bits fails on every message (Wipe checks it first).
    if (r.Start <= std::numeric_limits<uint64_t>::max() - r.Length) {
      const uint64_t end = r.Start + r.Length;  // one past the last bit
      const auto startBit = static_cast<unsigned>(r.Start % 8);
      const auto endBit = static_cast<unsigned>(end % 8);
      p.firstByte = static_cast<size_t>(r.Start / 8);
      p.lastByte = static_cast<size_t>((end - 1) / 8);
      if (p.firstByte == p.lastByte) {
        p.firstMask = BuildMask(startBit, static_cast<unsigned>(r.Length));
      } else {
        p.firstMask = BuildMask(startBit, 8 - startBit);
        p.lastMask = BuildMask(0, endBit == 0 ? 8 : endBit);
      }
    }
    ranges_.push_back(p);
  }
}

Error JRUDataWiper::Wipe(std::span<uint8_t> data) const {
  const uint64_t bits = uint64_t{data.size()} * 8;
  for (const Prepared& p : ranges_) {
    // The test is written as a subtraction so that Start + Length cannot wrap. It also rejects any
    // range the constructor left unprepared, so those zero masks are never applied. With 4 bytes
    // (32 bits), range 30+4 fails because 4 > 2.
    if (p.range.Start > bits || p.range.Length > bits - p.range.Start) return ErrInvalidRange;
    data[p.firstByte] &= static_cast<uint8_t>(~p.firstMask);
    if (p.lastByte != p.firstByte) {
      for (size_t i = p.firstByte + 1; i < p.lastByte; ++i) data[i] = 0;
      data[p.lastByte] &= static_cast<uint8_t>(~p.lastMask);
    }
  }
  return {};
}

JRUDataWiper NewJRUDataWiper(std::vector<Range> ranges) { return JRUDataWiper(std::move(ranges)); }

Error JRUConcatenatedDataWiper::Wipe(std::span<uint8_t> data) const {
  size_t offset = 0;
  while (offset != data.size()) {
    std::span<uint8_t> rest = data.subspan(offset);
    Result<uint64_t> length = ExtractFromSlice(rest, lengthLocation_.Start, lengthLocation_.Length);
    if (!length) return length.error();
    if (*length == 0) {
      return Errorf(ErrInvalidRange, "{}: length 0 at offset {}", ErrInvalidRange, offset);
    }
    if (*length > rest.size()) {
      return Errorf(ErrInvalidRange, "{}: end {} exceeds data length {}", ErrInvalidRange,
                    offset + *length, data.size());
    }
    if (Error err = wiper_.Wipe(rest.first(static_cast<size_t>(*length)))) return err;
    offset += static_cast<size_t>(*length);
  }
  return {};
}

JRUConcatenatedDataWiper NewJRUConcatenatedDataWiper(Range lengthLocation, JRUDataWiper wiper) {
  return JRUConcatenatedDataWiper(lengthLocation, std::move(wiper));
}

}  // namespace plo::bitwipe
