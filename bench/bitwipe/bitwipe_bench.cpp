// The concatenated JRU wiper over 1 MiB of 64-byte JRU messages with four configured ranges,
// beside a memcpy of the same bytes.
//   Wipe: the wiper in place over the same cached megabyte each iteration, as memcpy runs over
//     cached bytes (in the service the bytes were just written by the body's Base64 decoding).
//     After the first iteration the ranges hold zeros: every walk, load and store still happens,
//     only the clearing AND is skipped.
//   CopyAndWipe: a fresh copy wiped each iteration (memcpy included), so every range is cleared
//     for real; the wipe then also pays for reading back what the copy just wrote.
// bench/bitwipe/run prints Wipe / Memcpy and (CopyAndWipe - Memcpy) / Memcpy.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/bitwipe/jru_concatenated_data_wiper.h"

namespace plo::bitwipe {
namespace {

constexpr size_t kTotalBytes = size_t{1} << 20;
constexpr size_t kMessageBytes = 64;
constexpr Range kLengthLocation{8, 11};

// 16384 messages of 64 bytes: identifier, length 64 in bits 8..18, a non-zero fill.
std::vector<uint8_t> JRUData() {
  std::vector<uint8_t> data(kTotalBytes, 0xA5);
  for (size_t offset = 0; offset < data.size(); offset += kMessageBytes) {
    data[offset] = 0x2A;
    data[offset + 1] = kMessageBytes >> 3;
    data[offset + 2] = static_cast<uint8_t>(((kMessageBytes & 7) << 5) | 0x05);
  }
  return data;
}

// Four ranges of different shapes: a 32-bit identifier off byte boundaries, one whole byte, a
// 13-bit field and a 64-bit block.
JRUConcatenatedDataWiper Wiper() {
  return NewJRUConcatenatedDataWiper(kLengthLocation,
                                     NewJRUDataWiper({{83, 32}, {24, 8}, {200, 13}, {400, 64}}));
}

void BM_Wipe(benchmark::State& state) {
  std::vector<uint8_t> data = JRUData();
  const JRUConcatenatedDataWiper wiper = Wiper();
  for (auto _ : state) {
    if (wiper.Wipe(data)) std::abort();
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Wipe)->Unit(benchmark::kMicrosecond);

void BM_CopyAndWipe(benchmark::State& state) {
  const std::vector<uint8_t> source = JRUData();
  std::vector<uint8_t> data(source.size());
  const JRUConcatenatedDataWiper wiper = Wiper();
  for (auto _ : state) {
    std::memcpy(data.data(), source.data(), source.size());
    if (wiper.Wipe(data)) std::abort();
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_CopyAndWipe)->Unit(benchmark::kMicrosecond);

void BM_Memcpy(benchmark::State& state) {
  const std::vector<uint8_t> source = JRUData();
  std::vector<uint8_t> data(source.size());
  for (auto _ : state) {
    std::memcpy(data.data(), source.data(), source.size());
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace plo::bitwipe
