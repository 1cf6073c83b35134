// The text form under which a measurement value is stored, and later parsed by the senders and
// read by the state calculators. Formatting writes into a caller's buffer and never allocates:
// it runs once per value of every snapshot.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

namespace plo::measurements {

// The kinds of a measurement value, numbered as TCMS numbers them.
enum class EntryValueType : int {
  AnalogValue = 0,
  DigitalValue = 1,
  StringValue = 2,
  UnsignedValue = 3,
  SignedValue = 4,
};

// A value of the kind its index names (the index is the EntryValueType). Text refers to data
// the caller keeps alive.
using EntryValue = std::variant<float, bool, std::string_view, uint64_t, int64_t>;

static_assert(
    std::is_same_v<
        std::variant_alternative_t<static_cast<size_t>(EntryValueType::StringValue), EntryValue>,
        std::string_view>);
static_assert(
    std::is_same_v<
        std::variant_alternative_t<static_cast<size_t>(EntryValueType::SignedValue), EntryValue>,
        int64_t>);

inline EntryValueType TypeOf(const EntryValue& value) {
  return static_cast<EntryValueType>(value.index());
}

// Room for the longest text form that is not a text value ("-9223372036854775808",
// "-1.2345678e-38", "-0.00012345678").
inline constexpr size_t kValueTextCapacity = 32;
using ValueTextBuffer = std::array<char, kValueTextCapacity>;

// The text form of value:
//  - 32-bit float: the shortest decimal that reads back as the same float; plain notation for
//    decimal exponents -4 to 5 (0.0001, 12, 123456, 0.5), otherwise 1.5e+06 style with a sign
//    and at least two exponent digits; whole numbers have no decimal point; NaN, +Inf, -Inf;
//  - boolean: true or false; text: itself; integers: decimal digits with a leading minus sign.
// The result refers to buffer, or for a text value to the value's own data.
std::string_view FormatValue(const EntryValue& value, ValueTextBuffer& buffer);

}  // namespace plo::measurements
