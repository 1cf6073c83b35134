/*
 * Tests the one-byte mask, wipe and extract functions on a table, the pieces WalkSlice hands out
 * and its range and callback errors, and reads with ExtractFromSlice, most significant bit first
 * across bytes.
 */
#include "lib/bitwipe/bits.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "lib/base/testing/error_matchers.h"

namespace plo::bitwipe {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(BitFunctionsTest, MasksWipesAndExtractsPiecesOfOneByte) {
  struct Case {
    uint8_t byte;
    unsigned start;
    unsigned length;
    uint8_t mask;
    uint8_t wiped;
    uint8_t extracted;
  };
  // Length 0 gives mask 0, because (0xFF >> 4) & (0xFF << 4) is 0x0F & 0xFF0. The byte is then
  // kept as it is and 0 is extracted.
  const std::vector<Case> cases = {
      {0xFF, 0, 8, 0xFF, 0x00, 0xFF},
      {0xFF, 0, 1, 0x80, 0x7F, 1},
      {0xFF, 7, 1, 0x01, 0xFE, 1},
      {0b10110110, 3, 2, 0x18, 0b10100110, 0b10},
      {0b10110000, 0, 3, 0xE0, 0b00010000, 0b101},
      {0xA5, 4, 0, 0x00, 0xA5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.byte) << " " << c.start << "+" << c.length);
    EXPECT_EQ(BuildMask(c.start, c.length), c.mask);
    EXPECT_EQ(WipeBits(c.byte, c.start, c.length).value(), c.wiped);
    EXPECT_EQ(Extract(c.byte, c.start, c.length).value(), c.extracted);
  }
}

TEST(BitFunctionsTest, PiecesBeyondTheByteAreInvalidExceptWipingAZeroByte) {
  EXPECT_EQ(WipeBits(0x01, 5, 4).error(), ErrInvalidRange);
  EXPECT_EQ(Extract(0xFF, 6, 3).error(), ErrInvalidRange);
  EXPECT_EQ(WipeBits(0x00, 5, 9).value(), 0);  // a zero byte is returned before any check
}

TEST(WalkSliceTest, VisitsEachTouchedByteWithItsPiece) {
  using Piece = std::tuple<size_t, unsigned, unsigned>;
  struct Case {
    uint64_t start;
    uint64_t length;
    std::vector<Piece> pieces;
  };
  // The first case covers bits 5 to 17: three bits of byte 0, all of byte 1, and bits 16 and 17 as
  // the first two bits of byte 2.
  const std::vector<Case> cases = {
      {5, 13, {{0, 5, 3}, {1, 0, 8}, {2, 0, 2}}},
      {8, 8, {{1, 0, 8}}},
      {4, 12, {{0, 4, 4}, {1, 0, 8}}},  // ends on a byte boundary
      {9, 3, {{1, 1, 3}}},
      {0, 24, {{0, 0, 8}, {1, 0, 8}, {2, 0, 8}}},
      {23, 1, {{2, 7, 1}}},
      {30, 0, {}},  // empty: nothing visited, even beyond the data
  };
  const Bytes data(3);
  for (const Case& c : cases) {
    std::vector<Piece> got;
    Error err = WalkSlice(data, c.start, c.length, [&](size_t i, unsigned s, unsigned l) {
      got.emplace_back(i, s, l);
      return Error{};
    });
    EXPECT_OK(err) << c.start << "+" << c.length;
    EXPECT_EQ(got, c.pieces) << c.start << "+" << c.length;
  }
}

TEST(WalkSliceTest, RangesBeyondTheDataFailBeforeVisitingAndCallbackErrorsStopTheWalk) {
  const Bytes data(3);
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // {kMax, 1} fails on start > bits and {1, kMax} on length > bits - start. For {kMax - 3, 8},
  // start + length exceeds 64 bits, so only the subtraction form of the check rejects it.
  const std::vector<std::pair<uint64_t, uint64_t>> beyond = {{17, 8},   {24, 1},   {0, 25},
                                                             {kMax, 1}, {1, kMax}, {kMax - 3, 8}};
  for (auto [start, length] : beyond) {
    int visited = 0;
    Error err = WalkSlice(data, start, length, [&](size_t, unsigned, unsigned) {
      ++visited;
      return Error{};
    });
    EXPECT_EQ(err, ErrInvalidRange) << start << "+" << length;
    EXPECT_EQ(visited, 0) << start << "+" << length;
  }
  const Error stop = Error::New("stop");
  int visited = 0;
  // The callback's error ends the walk after the first of the three bytes, and WalkSlice returns
  // that same error.
  EXPECT_EQ(WalkSlice(data, 0, 24,
                      [&](size_t, unsigned, unsigned) {
                        ++visited;
                        return stop;
                      }),
            stop);
  EXPECT_EQ(visited, 1);
}

TEST(ExtractFromSliceTest, ReadsBigEndianAcrossBytes) {
  // Bits 8 to 18: 0x00 gives 0, then the top three bits of 0x9F, 100, give 4.
  EXPECT_EQ(ExtractFromSlice(Bytes{0x2A, 0x00, 0x9F, 0xFF}, 8, 11).value(), 4u);
  EXPECT_EQ(ExtractFromSlice(Bytes{0x2A, 0x9A, 0x5F}, 8, 11).value(), 1234u);
  // Starting at bit 4 takes the low nibble 2 of 0x12, all of 0x34 and the high nibble 5 of 0x56,
  // giving 0x2345.
  EXPECT_EQ(ExtractFromSlice(Bytes{0x12, 0x34, 0x56}, 4, 16).value(), 0x2345u);
  EXPECT_EQ(ExtractFromSlice(Bytes{0x12}, 0, 0).value(), 0u);
  // The range needs bits 8 to 18, but two bytes hold only 16 bits.
  EXPECT_EQ(ExtractFromSlice(Bytes{0x12, 0x34}, 8, 11).error(), ErrInvalidRange);
}

}  // namespace
}  // namespace plo::bitwipe
