/*
 * Prepares each non-empty range once as byte indexes and edge masks, so Wipe only clears bits. The
 * range itself is kept for Wipe's bounds check, which runs before any byte of that range is
 * touched.
 */
#include "lib/bitwipe/jru_data_wiper.h"

#include <limits>

namespace plo::bitwipe {

JRUDataWiper::JRUDataWiper(std::vector<Range> ranges) {
  ranges_.reserve(ranges.size());
  for (const Range& r : ranges) {
    if (r.Length == 0) continue;  // empty: changes nothing, never fails
    Prepared p{.Range = r, .FirstByte = 0, .LastByte = 0, .FirstMask = 0, .LastMask = 0};
    // A range that ends beyond 2^64 bits fails on every message (Wipe checks it first).
    if (r.Start <= std::numeric_limits<uint64_t>::max() - r.Length) {
      const uint64_t end = r.Start + r.Length;  // one past the last bit
      const auto startBit = static_cast<unsigned>(r.Start % 8);
      const auto endBit = static_cast<unsigned>(end % 8);
      p.FirstByte = static_cast<size_t>(r.Start / 8);
      p.LastByte = static_cast<size_t>((end - 1) / 8);
      if (p.FirstByte == p.LastByte) {
        p.FirstMask = BuildMask(startBit, static_cast<unsigned>(r.Length));
      } else {
        p.FirstMask = BuildMask(startBit, 8 - startBit);
        // A range that ends on a byte boundary clears its last byte whole: 4+12 ends at bit 16, so
        // endBit is 0 and LastByte 1 gets mask 0xFF. By contrast, 12+8 gives FirstByte 1 with mask
        // 0x0F and LastByte 2 with mask 0xF0.
        p.LastMask = BuildMask(0, endBit == 0 ? 8 : endBit);
      }
    }
    ranges_.push_back(p);
  }
}

Error JRUDataWiper::Wipe(std::span<uint8_t> data) const {
  const uint64_t bits = uint64_t{data.size()} * 8;
  for (const Prepared& p : ranges_) {
    if (p.Range.Start > bits || p.Range.Length > bits - p.Range.Start) return ErrInvalidRange;
    data[p.FirstByte] &= static_cast<uint8_t>(~p.FirstMask);
    if (p.LastByte != p.FirstByte) {
      for (size_t i = p.FirstByte + 1; i < p.LastByte; ++i) data[i] = 0;
      data[p.LastByte] &= static_cast<uint8_t>(~p.LastMask);
    }
  }
  return {};
}

JRUDataWiper NewJRUDataWiper(std::vector<Range> ranges) { return JRUDataWiper(std::move(ranges)); }

}  // namespace plo::bitwipe
