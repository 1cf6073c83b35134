/*
 * Turns measurement values into text without allocating. Floats go through std::to_chars in its
 * shortest scientific form, which is then either copied as it is or rewritten into plain notation
 * by the Writer. Integers are written straight into the caller's buffer. Booleans, NaN and the
 * infinities come back as static constants, and text values come back as their own data. The
 * buffer passed to FormatValue must therefore outlive the returned view only for floats and
 * integers.
 */
#include "internal/measurements/value_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace plo::measurements {
namespace {

// Decimal exponents written in plain notation; outside this range scientific notation is used.
constexpr int kMinPlainExponent = -4;
// A float whose exponent is in [-4, 5] is written plain. For example, 999999 ("9.99999e+05") gives
// "999999", while 1234567 has exponent 6 and stays "1.234567e+06".
constexpr int kMaxPlainExponent = 5;

constexpr std::string_view kNaN = "NaN";
constexpr std::string_view kPositiveInfinity = "+Inf";
constexpr std::string_view kNegativeInfinity = "-Inf";
constexpr std::string_view kTrue = "true";
constexpr std::string_view kFalse = "false";

// Appends to a fixed buffer; the capacity covers every form written here.
class Writer {
 public:
  explicit Writer(ValueTextBuffer& buffer) : buffer_(buffer) {}
  // size_ is the index of the next free char; the capacity note above is what keeps it inside the
  // array.
  void Put(char c) { buffer_[size_++] = c; }
  void Put(std::string_view s) {
    std::copy(s.begin(), s.end(), buffer_.begin() + size_);
    size_ += s.size();
  }
  void Zeros(int count) {
    for (int i = 0; i < count; ++i) Put('0');
  }
  std::string_view View() const { return {buffer_.data(), size_}; }

 private:
  ValueTextBuffer& buffer_;
  size_t size_ = 0;
};

std::string_view FormatFloat(float value, ValueTextBuffer& buffer) {
  if (std::isnan(value)) return kNaN;
  if (std::isinf(value)) return value > 0 ? kPositiveInfinity : kNegativeInfinity;
  // Scientific form with the shortest digits that read back as the same float: "-1.2345e+06".
  ValueTextBuffer scientific;
  // The text is built in a separate buffer first because the plain form is assembled from its
  // pieces into the caller's buffer.
  const auto [end, ec] = std::to_chars(scientific.data(), scientific.data() + scientific.size(),
                                       value, std::chars_format::scientific);
  const std::string_view text(scientific.data(), end - scientific.data());
  // Scientific form always contains an 'e', so e is a valid index.
  const size_t e = text.find('e');
  int exponent = 0;
  // The '+' is skipped because std::from_chars for integers accepts a leading '-' but not '+'. For
  // example, "1.5e+06" parses "06" as 6, and "1e-05" parses "-05" as -5.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);

  Writer out(buffer);
  if (exponent < kMinPlainExponent || exponent > kMaxPlainExponent) {
    out.Put(text);
    return out.View();
  }
  // The sign is moved to the output here so that the digit copy below sees digits and the point
  // only.
  std::string_view mantissa = text.substr(0, e);
  if (mantissa.front() == '-') {
    out.Put('-');
    mantissa.remove_prefix(1);
  }
  // The significant digits without the point: "1.2345" gives "12345".
  char digitStore[kValueTextCapacity];
  size_t digitCount = 0;
  for (char c : mantissa) {
    if (c != '.') digitStore[digitCount++] = c;
  }
  const std::string_view digits(digitStore, digitCount);
  // For example, 0.00012345 is "1.2345e-04": -(-4)-1 = 3 zeros after "0.", then "12345", which
  // gives "0.00012345".
  if (exponent < 0) {
    out.Put("0.");
    out.Zeros(-exponent - 1);
    out.Put(digits);
    return out.View();
  }
  // For example, 100 is "1e+02": there are 3 integer digits but only the digit "1", so two zeros
  // are padded to give "100". For -0.0 the text is "-0e+00", which gives "-0".
  const size_t integerDigits = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= integerDigits) {
    out.Put(digits);
    out.Zeros(static_cast<int>(integerDigits - digits.size()));
    return out.View();
  }
  // For example, 12.5 is "1.25e+01": the digits "125" are split after 2 integer digits, giving
  // "12.5".
  out.Put(digits.substr(0, integerDigits));
  out.Put('.');
  out.Put(digits.substr(integerDigits));
  return out.View();
}

template <typename Int>
std::string_view FormatInteger(Int value, ValueTextBuffer& buffer) {
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return {buffer.data(), static_cast<size_t>(end - buffer.data())};
}

}  // namespace

std::string_view FormatValue(const EntryValue& value, ValueTextBuffer& buffer) {
  switch (TypeOf(value)) {
    case EntryValueType::AnalogValue:
      return FormatFloat(std::get<float>(value), buffer);
    case EntryValueType::DigitalValue:
      return std::get<bool>(value) ? kTrue : kFalse;
    case EntryValueType::StringValue:
      return std::get<std::string_view>(value);
    case EntryValueType::UnsignedValue:
      return FormatInteger(std::get<uint64_t>(value), buffer);
    case EntryValueType::SignedValue:
      return FormatInteger(std::get<int64_t>(value), buffer);
  }
  // Only reached when the index matches none of the five kinds.
  return {};
}

}  // namespace plo::measurements
