/*
 * Checks FormatValue against expected texts for every value kind. The float cases sit on both
 * sides of each notation boundary and include extremes, signed zero and non-finite values. A
 * second test parses each float's text back with std::stof and requires the identical float.
 */
#include "internal/measurements/value_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace plo::measurements {
namespace {

TEST(FormatValueTest, TextFormOfEveryKind) {
  struct Case {
    EntryValue value;
    std::string text;
  };
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // The boundary pairs are 0.0001 (exponent -4, plain) against 0.00001 (exponent -5, scientific),
  // and 999999 (exponent 5, plain) against 1234567 (exponent 6, scientific).
  const std::vector<Case> cases = {
      {1500000.0f, "1.5e+06"},
      {0.5f, "0.5"},
      {100.0f, "100"},
      {0.00001f, "1e-05"},
      {0.0001f, "0.0001"},
      {0.00012345f, "0.00012345"},
      {12.0f, "12"},
      {12.5f, "12.5"},
      {100000.0f, "100000"},
      {123456.0f, "123456"},
      {999999.0f, "999999"},
      {-123456.7f, "-123456.7"},
      {1234567.0f, "1.234567e+06"},
      {16777216.0f, "1.6777216e+07"},
      {0.1f, "0.1"},  // the shortest decimal of the float, not of the double it widens to
      {-2.5f, "-2.5"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
      {true, "true"},
      {false, "false"},
      {std::string_view("Amsterdam C"), "Amsterdam C"},
      {std::string_view(""), ""},
      {uint64_t{0}, "0"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {int64_t{-5}, "-5"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    // A fresh buffer is used per case; the returned view points into it, so it must live until the
    // comparison.
    ValueTextBuffer buffer;
    // The variant index equals the EntryValueType number, which tells which kind failed.
    EXPECT_EQ(FormatValue(c.value, buffer), c.text) << "index " << c.value.index();
  }
}

TEST(FormatValueTest, FloatTextReadsBackAsTheSameFloat) {
  // A spread of magnitudes and digit counts, both notations.
  const std::vector<float> values = {3.14159265f, 1.0f / 3.0f, 2.0f / 3.0e7f, 7.0e-5f,
                                     9.99999e5f,  1.0e6f,      6.02214e23f,   -1.17549435e-38f};
  for (float v : values) {
    ValueTextBuffer buffer;
    const std::string text(FormatValue(v, buffer));
    // Equality on the parsed float only holds if the shortest-digits text lost no precision.
    EXPECT_EQ(std::stof(text), v) << text;
  }
}

}  // namespace
}  // namespace plo::measurements
