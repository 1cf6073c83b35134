// libFuzzer entry for the concatenated JRU wiper: any bytes and any ranges must give success or an
// error, never a crash, a hang or an out-of-bounds access; the wipe succeeds exactly when an
// independent walk of the length fields ends at the end of the data with every range inside its
// message, and a successful wipe only clears bits, all bits of every range in every message.
//
// Input: one byte n (ranges, at most 7), n ranges of 16 bytes (start, length: 64-bit big-endian,
// any value), then the JRU data.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/bitwipe/jru_concatenated_data_wiper.h"

namespace {

using plo::bitwipe::Range;

constexpr size_t kMaxRanges = 7;
constexpr size_t kRangeBytes = 16;

uint64_t BigEndian64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

bool BitSet(std::span<const uint8_t> data, uint64_t bit) {
  return (data[bit / 8] >> (7 - bit % 8)) & 1;
}

// The message lengths of a well-formed concatenation, or nothing: the length field is the 11 bits
// after the first byte, no message is empty or overruns the data, every range fits each message.
bool Walk(std::span<const uint8_t> data, const std::vector<Range>& ranges,
          std::vector<size_t>& lengths) {
  size_t offset = 0;
  while (offset != data.size()) {
    if (data.size() - offset < 3) return false;  // fewer than the 19 bits of the field
    const size_t n = (size_t{data[offset + 1]} << 3) | (data[offset + 2] >> 5);
    if (n == 0 || n > data.size() - offset) return false;
    for (const Range& r : ranges) {
      if (r.Length != 0 && (r.Start > n * 8 || r.Length > n * 8 - r.Start)) return false;
    }
    lengths.push_back(n);
    offset += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 1) return 0;
  const size_t count = input[0] % (kMaxRanges + 1);
  if (size < 1 + count * kRangeBytes) return 0;
  std::vector<Range> ranges;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = input + 1 + i * kRangeBytes;
    ranges.push_back({BigEndian64(p), BigEndian64(p + 8)});
  }
  const std::vector<uint8_t> before(input + 1 + count * kRangeBytes, input + size);
  std::vector<uint8_t> data = before;

  const auto wiper =
      plo::bitwipe::NewJRUConcatenatedDataWiper({8, 11}, plo::bitwipe::NewJRUDataWiper(ranges));
  const bool wiped = wiper.Wipe(data).Ok();
  std::vector<size_t> lengths;
  if (wiped != Walk(before, ranges, lengths)) __builtin_trap();
  if (!wiped) return 0;

  for (size_t i = 0; i < data.size(); ++i) {
    if ((data[i] & ~before[i]) != 0) __builtin_trap();  // a bit was set
  }
  size_t offset = 0;
  for (size_t n : lengths) {
    const std::span<const uint8_t> message(data.data() + offset, n);
    for (const Range& r : ranges) {
      for (uint64_t bit = r.Start; bit < r.Start + r.Length; ++bit) {
        if (BitSet(message, bit)) __builtin_trap();
      }
    }
    offset += n;
  }
  return 0;
}
