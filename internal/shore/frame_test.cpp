/*
 * Tests the shore frame. One test checks that Designation parses digit-only text into a uint16_t,
 * clamping overflow to the maximum and turning anything else into zero. The other checks that a
 * framed message carries the address, time to live, designation and the sequence number set after
 * Build.
 */
#include "internal/shore/frame.h"

#include <gtest/gtest.h>

#include <proton/scalar.hpp>
#include <proton/timestamp.hpp>

#include "internal/shore/testing/frame.h"
#include "lib/base/testing/error_matchers.h"

namespace plo::shore {
namespace {

TEST(Designation, ReadsAnUnsigned16BitDecimal) {
  struct Case {
    std::string_view number;
    uint16_t want;
  };
  // Covers in-range numbers, both edges, overflow (including a value too long for any integer) and
  // texts with letters, signs, blanks or nothing.
  for (const Case& c : std::initializer_list<Case>{{"8123", 8123},
                                                   {"0", 0},
                                                   {"65535", 65535},
                                                   {"70000", 65535},
                                                   {"99999999999999999999999", 65535},
                                                   {"81a3", 0},
                                                   {"", 0},
                                                   {"-5", 0},
                                                   {"+5", 0},
                                                   {" 12", 0}}) {
    EXPECT_EQ(Designation(c.number), c.want) << c.number;
  }
}

TEST(Frame, FillsAddressTimesPriorityAndPropertiesWithTheNumberSetLater) {
  const auto created =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  auto message = NewFramedMessage({.Address = "pubsub/kova/toshore/8123/plo/counters.v1",
                                   .Created = created,
                                   .TTL = std::chrono::hours(3),
                                   .RollingStockNumber = "8123"})
                     .WithPayload(amqp::Value(amqp::Map{}))
                     .Build();
  ASSERT_OK(message);
  // Set after Build, as Sequence does at the message's turn, to show the 0 placeholder is
  // replaced.
  SetSequence(*message, 7);
  testing::ExpectShoreFrame(*message, {.Address = "pubsub/kova/toshore/8123/plo/counters.v1",
                                       .TTL = std::chrono::hours(3),
                                       .Designation = 8123,
                                       .Sequence = 7});
  // proton timestamps count milliseconds since the epoch, so the same 1700000000123 passed in as
  // Created must come back out.
  EXPECT_EQ(message->creation_time(), proton::timestamp(1700000000123));
}

}  // namespace
}  // namespace plo::shore
