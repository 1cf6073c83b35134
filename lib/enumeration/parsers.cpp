/*
 * Parses the text of typed fields into amqp values and maps each AMQP type name to the parser for
 * it. The integer parsers share ParseDigits, which checks for plain digits and reads them as 64
 * bits, and then compare the result with the largest value of the requested width. Float parsing
 * checks the grammar itself before converting in the C locale. The templates in kParsers take the
 * width from their C++ type, call the shared parser and narrow the result; FindParser scans that
 * table by exact name. Number errors wrap ErrSyntax or ErrRange, so callers can test for the cause
 * through any added context.
 */
#include "lib/enumeration/parsers.h"

#include <locale.h>  // newlocale, strtod_l, strtof_l

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "lib/base/ascii.h"
#include "lib/logging/log.h"

namespace plo::enumeration {

// Sentinel causes: callers match them through the wrapping added by NumberError and the per-type
// messages, as the tests do with IsError.
const Error ErrSyntax = Error::New("invalid syntax");
const Error ErrRange = Error::New("value out of range");

namespace {

constexpr int kMaxBits = 64;
constexpr int kFloat32Bits = 32;

struct BooleanText {
  std::string_view text;
  bool value;
};
// Matched exactly and case-sensitively, so mixed forms such as "tRUE" or "yes" are not booleans.
constexpr std::array<BooleanText, 12> kBooleanForms = {{
    {"1", true},
    {"t", true},
    {"T", true},
    {"TRUE", true},
    {"true", true},
    {"True", true},
    {"0", false},
    {"f", false},
    {"F", false},
    {"FALSE", false},
    {"false", false},
    {"False", false},
}};

Error NumberError(std::string_view text, const Error& cause) {
  // Gives "parsing \"256\": value out of range" while keeping cause as the wrapped error.
  return Errorf(cause, "parsing \"{}\": {}", text, cause);
}

bool IsDigits(std::string_view text) {
  // Empty text is not digits, so "" and a lone sign fail as ErrSyntax rather than reading as zero.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits of any length; ErrRange when they exceed 64 bits.
Result<uint64_t> ParseDigits(std::string_view original, std::string_view digits) {
  // original is only used in messages; digits is what remains after any sign was removed.
  if (!IsDigits(digits)) return Fail(NumberError(original, ErrSyntax));
  uint64_t value = 0;
  // IsDigits guarantees at least one digit and nothing else, so out of range is the only failure
  // left, e.g. the 20 digits "18446744073709551616".
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return Fail(NumberError(original, ErrRange));
  return value;
}

uint64_t MaxUnsigned(int bits) {
  // The 64 case is separate because shifting a 64-bit value by 64 is undefined; bits 8 gives 255.
  return bits >= kMaxBits ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
}

// [+-]? (digits ('.' digits*)? | '.' digits) ([eE] [+-]? digits)?, or the special words.
bool IsFloatSyntax(std::string_view text) {
  // NaN is checked before the sign is removed, so "+nan" and "-nan" fail while "+Inf" passes.
  if (EqualFoldASCII(text, "nan")) return true;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (EqualFoldASCII(text, "inf") || EqualFoldASCII(text, "infinity")) return true;
  const auto skipDigits = [&text] {
    size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    text.remove_prefix(n);
    return n;
  };
  size_t mantissaDigits = skipDigits();
  if (!text.empty() && text.front() == '.') {
    text.remove_prefix(1);
    mantissaDigits += skipDigits();
  }
  // Rejects "." and an empty text, which have no digit on either side of the point.
  if (mantissaDigits == 0) return false;
  if (!text.empty() && (text.front() == 'e' || text.front() == 'E')) {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    // An exponent needs at least one digit, so "1e" fails; "0x10" stops at 'x' and fails on the
    // final check.
    if (skipDigits() == 0) return false;
  }
  return text.empty();
}

// Number parsing must not follow the process locale's decimal separator.
locale_t CLocale() {
  // Built once on first use, and function-local static initialisation is thread-safe; strtod and
  // strtof would otherwise read a ',' separator under some process locales.
  static const locale_t kLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  return kLocale;
}

template <typename T>
Result<amqp::Value> ParseUnsignedAs(std::string_view text, std::string_view /*type*/) {
  // digits counts value bits, so uint8_t gives 8 and uint64_t gives 64.
  constexpr int kBits = std::numeric_limits<T>::digits;
  auto parsed = ParseUnsignedDecimal(text, kBits);
  if (!parsed) {
    return Fail(Errorf(parsed.error(), "failed to parse string '{}' as uint{}: {}", text, kBits,
                       parsed.error()));
  }
  // The narrowing cast cannot lose bits because ParseUnsignedDecimal already checked the width.
  return amqp::Value(static_cast<T>(*parsed));
}

template <typename T>
Result<amqp::Value> ParseSignedAs(std::string_view text, std::string_view /*type*/) {
  // digits excludes the sign bit, so int8_t gives 7 + 1 = 8, the width ParseSignedDecimal expects.
  constexpr int kBits = std::numeric_limits<T>::digits + 1;
  auto parsed = ParseSignedDecimal(text, kBits);
  if (!parsed) {
    return Fail(Errorf(parsed.error(), "failed to parse string '{}' as int{}: {}", text, kBits,
                       parsed.error()));
  }
  return amqp::Value(static_cast<T>(*parsed));
}

template <typename T>
Result<amqp::Value> ParseFloatAs(std::string_view text, std::string_view /*type*/) {
  // 32 for float and 64 for double, which selects strtof_l or strtod_l in ParseFloat.
  constexpr int kBits = sizeof(T) * 8;
  auto parsed = ParseFloat(text, kBits);
  if (!parsed) {
    return Fail(Errorf(parsed.error(), "failed to parse string '{}' as float{}: {}", text, kBits,
                       parsed.error()));
  }
  return amqp::Value(static_cast<T>(*parsed));
}

Result<amqp::Value> ParseBooleanFor(std::string_view text, std::string_view /*type*/) {
  // Adapts ParseBoolean to the TextParser signature; the type is not needed.
  return ParseBoolean(text);
}

Result<amqp::Value> PassThrough(std::string_view text, std::string_view type) {
  log::Error(
      "AMQP type '{}' was unexpected in an enumeration message. Returning {} without casting", type,
      text);
  // Logs once per call at error level and returns the text unchanged as a string value.
  return amqp::Value(text);
}

struct ParserRow {
  std::string_view type;
  TextParser parse;
};

// Every primitive type name except "null", which never reaches a parser.
constexpr std::array<ParserRow, 23> kParsers = {{
    {"boolean", ParseBooleanFor},
    {"ubyte", ParseUnsignedAs<uint8_t>},
    {"ushort", ParseUnsignedAs<uint16_t>},
    {"uint", ParseUnsignedAs<uint32_t>},
    {"ulong", ParseUnsignedAs<uint64_t>},
    {"byte", ParseSignedAs<int8_t>},
    {"short", ParseSignedAs<int16_t>},
    {"int", ParseSignedAs<int32_t>},
    {"long", ParseSignedAs<int64_t>},
    {"float", ParseFloatAs<float>},
    {"double", ParseFloatAs<double>},
    {"timestamp", ParseSignedAs<int64_t>},
    {"decimal32", PassThrough},
    {"decimal64", PassThrough},
    {"decimal128", PassThrough},
    {"char", PassThrough},
    {"uuid", PassThrough},
    {"binary", PassThrough},
    {"string", PassThrough},
    {"symbol", PassThrough},
    {"list", PassThrough},
    {"map", PassThrough},
    {"array", PassThrough},
}};

}  // namespace

Result<uint64_t> ParseUnsignedDecimal(std::string_view text, int bits) {
  // No sign is allowed, so "+5" and "-1" fail as ErrSyntax, not ErrRange.
  auto value = ParseDigits(text, text);
  if (!value) return value;
  if (*value > MaxUnsigned(bits)) return Fail(NumberError(text, ErrRange));
  return value;
}

Result<int64_t> ParseSignedDecimal(std::string_view text, int bits) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  auto magnitude = ParseDigits(text, digits);
  if (!magnitude) return Fail(magnitude.error());
  // The negative range reaches one further than the positive one.
  const uint64_t limit = MaxUnsigned(bits - 1) + (negative ? 1U : 0U);
  if (*magnitude > limit) return Fail(NumberError(text, ErrRange));
  // 0U - magnitude wraps modulo 2^64, so 128 becomes the two's-complement bits of -128, and 2^63
  // becomes the int64 minimum.
  return negative ? static_cast<int64_t>(0U - *magnitude) : static_cast<int64_t>(*magnitude);
}

Result<double> ParseFloat(std::string_view text, int bits) {
  if (!IsFloatSyntax(text)) return Fail(NumberError(text, ErrSyntax));
  // The copy adds the terminating NUL that strtod_l needs and a string_view does not guarantee.
  const std::string terminated(text);
  // errno is reset because the conversion only sets it on failure.
  errno = 0;
  // For 32 bits, strtof_l rounds to float once, so a later cast back to float is exact.
  const double value = bits == kFloat32Bits ? strtof_l(terminated.c_str(), nullptr, CLocale())
                                            : strtod_l(terminated.c_str(), nullptr, CLocale());
  // ERANGE also reports underflow, which yields the nearest value and is accepted.
  if (errno == ERANGE && std::isinf(value)) return Fail(NumberError(text, ErrRange));
  return value;
}

std::optional<bool> BooleanForm(std::string_view text) {
  for (const auto& form : kBooleanForms) {
    if (form.text == text) return form.value;
  }
  return std::nullopt;
}

Result<amqp::Value> ParseBoolean(std::string_view text) {
  if (auto value = BooleanForm(text)) return amqp::Value(*value);
  return Fail(Errorf(ErrSyntax, "failed to parse string '{}' as bool: {}", text, ErrSyntax));
}

TextParser FindParser(std::string_view type) {
  for (const auto& row : kParsers) {
    // Exact, case-sensitive match; "null" and "enum" have no row and yield nullptr.
    if (row.type == type) return row.parse;
  }
  return nullptr;
}

}  // namespace plo::enumeration
