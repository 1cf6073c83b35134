/*
 * Tests the one-message wiper on a raw span and the concatenated wiper over messages built with
 * Message and joined with Concat. Failures are checked with the IsError matcher and the exact
 * message text.
 */
#include "lib/bitwipe/jru_data_wiper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/testing/error_matchers.h"
#include "lib/bitwipe/jru_concatenated_data_wiper.h"

namespace plo::bitwipe {
namespace {

using Bytes = std::vector<uint8_t>;

// The length location of the service: 11 bits right after an 8-bit message identifier.
constexpr Range kLengthLocation{8, 11};

// A JRU message of n bytes (n < 2048): identifier 0x2A, the length field, then fill bytes.
Bytes Message(uint16_t n, uint8_t fill = 0xFF) {
  Bytes m(n, fill);
  m[0] = 0x2A;
  m[1] = static_cast<uint8_t>(n >> 3);
  // The 11-bit length spans bytes 1 and 2: n = 6 gives 00, then 6 << 5 = 0xC0 combined with the
  // fill's low five bits, which is 0xDF.
  m[2] = static_cast<uint8_t>(((n & 0x7) << 5) | (fill & 0x1F));
  return m;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(JRUDataWiperTest, ZeroesEachRangeAndStopsAtTheFirstBeyondTheData) {
  Bytes data(4, 0xFF);
  EXPECT_OK(NewJRUDataWiper({{3, 2}, {12, 8}}).Wipe(data));
  EXPECT_EQ(data, (Bytes{0xE7, 0xF0, 0x0F, 0xFF}));

  data.assign(4, 0xFF);
  // Ranges run in order: 0+4 clears the high nibble of byte 0, then 30+4 ends past 32 bits and
  // stops the wipe before 24+8 is applied.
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
  // With the length field at 8+11, the four bytes 2A 00 9F FF read as 4, and empty data ends the
  // walk at once. Each range is relative to its own message, so 24+8 clears bytes 3 and 7 of two
  // four-byte messages.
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
    EXPECT_OK(NewJRUConcatenatedDataWiper(kLengthLocation, NewJRUDataWiper(c.ranges)).Wipe(data))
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
  // claimsTwelve declares 12 bytes but holds only 10, so its first length fails with end 12. In
  // the length-0 rows, bytes 1 and 2 read as 0, which the wiper rejects.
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
    // Every case fails as ErrInvalidRange, and the text shows which check failed; the bare text
    // comes from a short length field or from a range beyond its message.
    EXPECT_THAT(err, IsError(ErrInvalidRange)) << c.name;
    EXPECT_EQ(err.Message(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace plo::bitwipe
