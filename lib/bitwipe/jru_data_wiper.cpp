#include "lib/bitwipe/jru_data_wiper.h"

#include <limits>

namespace plo::bitwipe {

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

}  // namespace plo::bitwipe
