/*
 * Table tests for the bit helpers, WalkSlice, ExtractFromSlice and both wipers. Message writes the
 * 11-bit length field at bits 8 to 18, where kLengthLocation reads it. Concat lays messages end to
 * end, so the concatenated wiper has to walk from one message to the next.
 */
#include "lib/bitwipe/bitwipe.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace plo::bitwipe {
namespace {

using Bytes = std::vector<uint8_t>;

// The length location of the service: 11 bits right after an 8-bit message identifier.
constexpr Range kLengthLocation{8, 11};

// A JRU message of n bytes (n < 2048): identifier 0x2A, the length field, then fill bytes.
Bytes Message(uint16_t n, uint8_t fill = 0xFF) {
  Bytes m(n, fill);
  m[0] = 0x2A;
  // Byte 1 holds the top 8 bits of n, and byte 2 holds its low 3 bits above the fill's low 5 bits:
  // n = 4 gives 00, then 0x80 | 0x1F = 0x9F.
  m[1] = static_cast<uint8_t>(n >> 3);
  m[2] = static_cast<uint8_t>(((n & 0x7) << 5) | (fill & 0x1F));
  return m;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(BitFunctionsTest, MasksWipesAndExtractsPiecesOfOneByte) {
  struct Case {
    uint8_t byte;
    unsigned start;
    unsigned length;
    uint8_t mask;
    uint8_t wiped;
    uint8_t extracted;
  };
  // Each row gives BuildMask's mask; wiped is byte & ~mask, and extracted is the masked bits
  // shifted down. For example, 0xFF with 0+1 gives mask 0x80, wiped 0x7F and extracted 1, while a
  // length of 0 masks nothing.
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
  // Pieces are (byte index, start bit in the byte, length): 5+13 covers bits 5 to 7 of byte 0, all
  // of byte 1 and bits 0 to 1 of byte 2, and 3 + 8 + 2 = 13.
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
    EXPECT_FALSE(err) << c.start << "+" << c.length;
    EXPECT_EQ(got, c.pieces) << c.start << "+" << c.length;
  }
}

TEST(WalkSliceTest, RangesBeyondTheDataFailBeforeVisitingAndCallbackErrorsStopTheWalk) {
  const Bytes data(3);
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Against 24 bits, 17+8 and 0+25 end one bit past the data, 24+1 starts at the end, and the kMax
  // rows overflow Start + Length; each must fail before any callback runs.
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
  EXPECT_EQ(WalkSlice(data, 0, 24,
                      [&](size_t, unsigned, unsigned) {
                        ++visited;
                        return stop;
                      }),
            stop);
  EXPECT_EQ(visited, 1);
}

TEST(ExtractFromSliceTest, ReadsBigEndianAcrossBytes) {
  EXPECT_EQ(ExtractFromSlice(Message(4), 8, 11).value(), 4u);
  EXPECT_EQ(ExtractFromSlice(Message(1234), 8, 11).value(), 1234u);
  // Start 4 with length 16 takes the low nibble of 0x12, all of 0x34 and the high nibble of 0x56.
  // Two bytes hold only 16 bits, fewer than the 19 that 8+11 needs.
  EXPECT_EQ(ExtractFromSlice(Bytes{0x12, 0x34, 0x56}, 4, 16).value(), 0x2345u);
  EXPECT_EQ(ExtractFromSlice(Bytes{0x12}, 0, 0).value(), 0u);
  EXPECT_EQ(ExtractFromSlice(Bytes{0x12, 0x34}, 8, 11).error(), ErrInvalidRange);
}

TEST(JRUDataWiperTest, ZeroesEachRangeAndStopsAtTheFirstBeyondTheData) {
  Bytes data(4, 0xFF);
  EXPECT_FALSE(NewJRUDataWiper({{3, 2}, {12, 8}}).Wipe(data));
  // Range 3+2 clears mask 0x18 in byte 0, giving 0xE7; 12+8 clears the low nibble of byte 1 and
  // the high nibble of byte 2.
  EXPECT_EQ(data, (Bytes{0xE7, 0xF0, 0x0F, 0xFF}));

  data.assign(4, 0xFF);
  // Range 30+4 needs bit 33 of a 32-bit span, so the wipe stops there and 24+8, which would fit,
  // is never applied.
  EXPECT_EQ(NewJRUDataWiper({{0, 4}, {30, 4}, {24, 8}}).Wipe(data), ErrInvalidRange);
  EXPECT_EQ(data, (Bytes{0x0F, 0xFF, 0xFF, 0xFF}));  // the range before the failure stays wiped
}

// The ranges come from jru.sensitive_data: start byte_offset * 8 + bit_offset.
TEST(JRUConcatenatedDataWiperTest, WipesEveryMessageOfAWellFormedConcatenation) {
  struct Case {
    std::string name;
    std::vector<Range> ranges;
    Bytes data;
    Bytes want;
  };
  const Bytes four = Message(4);  // 2A 00 9F FF: length 4
  // Range 40+8 is byte 5 of every message, whatever its length. Range 12+8 clears the already-zero
  // low half of byte 1 and the high half of 0x9F, leaving 0x0F.
  const std::vector<Case> cases = {
      {"empty data", {{24, 8}}, {}, {}},
      {"one message, byte 3", {{3 * 8 + 0, 8}}, four, {0x2A, 0x00, 0x9F, 0x00}},
      {"two messages, bytes 3 and 7",
       {{24, 8}},
       Concat({four, four}),
       {0x2A, 0x00, 0x9F, 0x00, 0x2A, 0x00, 0x9F, 0x00}},
      {"low half of byte 1 and high half of byte 2",
       {{1 * 8 + 4, 8}},
       Concat({four, four}),
       {0x2A, 0x00, 0x0F, 0xFF, 0x2A, 0x00, 0x0F, 0xFF}},
      {"size 0 changes nothing", {{24, 0}}, four, four},
      {"no ranges", {}, Concat({four, Message(6)}), Concat({four, Message(6)})},
      {"messages of different lengths",
       {{40, 8}},
       Concat({Message(6), Message(8)}),
       Concat({{0x2A, 0x00, 0xDF, 0xFF, 0xFF, 0x00},
               {0x2A, 0x01, 0x1F, 0xFF, 0xFF, 0x00, 0xFF, 0xFF}})},
  };
  for (const Case& c : cases) {
    Bytes data = c.data;
    EXPECT_FALSE(NewJRUConcatenatedDataWiper(kLengthLocation, NewJRUDataWiper(c.ranges)).Wipe(data))
        << c.name;
    EXPECT_EQ(data, c.want) << c.name;
  }
}

TEST(JRUConcatenatedDataWiperTest, MalformedConcatenationsFailWithTheInvalidRangeError) {
  struct Case {
    std::string name;
    std::vector<Range> ranges;
    Bytes data;
    std::string text;
  };
  Bytes claimsTwelve = Message(12);
  claimsTwelve.resize(10);
  Bytes claimsNine = Message(9);
  claimsNine.resize(5);
  // A tail of two stray bytes holds only 16 bits, fewer than the field's 19, so the error is the
  // bare ErrInvalidRange. A length past the end is named in the message: Message(4) followed by 9
  // claimed bytes of which only 5 exist gives end 4 + 9 = 13.
  const std::vector<Case> cases = {
      {"length beyond the data",
       {{24, 8}},
       claimsTwelve,
       "tarnwipe: invalid range: end 12 exceeds data length 10"},
      {"second length beyond the data",
       {},
       Concat({Message(4), claimsNine}),
       "tarnwipe: invalid range: end 13 exceeds data length 9"},
      {"two stray bytes", {}, Concat({Message(4), {0x2A, 0x00}}), "tarnwipe: invalid range"},
      {"one stray byte", {{24, 8}}, Concat({Message(4), {0x2A}}), "tarnwipe: invalid range"},
      {"range beyond its message",
       {{30, 8}},
       Concat({Message(4), Message(5)}),
       "tarnwipe: invalid range"},
      // A length of 0 would leave the walk where it is for ever: rejected.
      {"length 0",
       {},
       Bytes{0x2A, 0x00, 0x00, 0xFF},
       "tarnwipe: invalid range: length 0 at offset 0"},
      {"length 0 after a message",
       {},
       Concat({Message(4), {0x2A, 0x00, 0x1F}}),
       "tarnwipe: invalid range: length 0 at offset 4"},
  };
  for (const Case& c : cases) {
    Bytes data = c.data;
    Error err = NewJRUConcatenatedDataWiper(kLengthLocation, NewJRUDataWiper(c.ranges)).Wipe(data);
    EXPECT_TRUE(Is(err, ErrInvalidRange)) << c.name;
    EXPECT_EQ(err.Message(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace plo::bitwipe
