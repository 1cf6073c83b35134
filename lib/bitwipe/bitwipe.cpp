#include "lib/bitwipe/bitwipe.h"

#include <fmt/format.h>

namespace plo::bitwipe {

const Error ErrInvalidRange = Error::New("tarnwipe: invalid range");

Result<uint8_t> WipeBits(uint8_t byte, unsigned start, unsigned length) {
  if (byte == 0) return byte;
  if (start + length > 8) return Fail(ErrInvalidRange);
  return static_cast<uint8_t>(byte & ~BuildMask(start, length));
}

Result<uint8_t> Extract(uint8_t byte, unsigned start, unsigned length) {
  if (start + length > 8) return Fail(ErrInvalidRange);
  return static_cast<uint8_t>((byte & BuildMask(start, length)) >> (8 - start - length));
}

Result<uint64_t> ExtractFromSlice(std::span<const uint8_t> data, uint64_t start, uint64_t length) {
  uint64_t value = 0;
  Error err =
      WalkSlice(data, start, length, [&](size_t i, unsigned pieceStart, unsigned pieceLength) {
        Result<uint8_t> bits = Extract(data[i], pieceStart, pieceLength);
        if (!bits) return bits.error();
        value = (value << pieceLength) + *bits;
        return Error{};
      });
  if (err) return Fail(std::move(err));
  return value;
}

Error JRUDataWiper::Wipe(std::span<uint8_t> data) const {
  for (const Range& range : ranges_) {
    Error err = WalkSlice(data, range.Start, range.Length,
                          [&](size_t i, unsigned pieceStart, unsigned pieceLength) {
                            Result<uint8_t> wiped = WipeBits(data[i], pieceStart, pieceLength);
                            if (!wiped) return wiped.error();
                            data[i] = *wiped;
                            return Error{};
                          });
    if (err) return err;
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
