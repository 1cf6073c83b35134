/*
 * Turns configuration values, a Value holding a bool, Integer, double, string or other kind, into
 * typed settings. Text parsers for integers (with base prefixes), booleans and durations (numbers
 * with units) return Results. The DecodeScalar overloads dispatch on the Value's alternative: text
 * goes through those parsers, and numbers go through IntegralFloat and ToSigned. Lookup and
 * ClosestKey help match keys, with an exact then case-insensitive lookup and a suggestion for a
 * mistyped key based on edit distance. AddError wraps a failure with the key path it came from.
 */
#include "lib/configloader/decode.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "lib/base/ascii.h"

namespace plo::configloader {

namespace {

struct DurationUnit {
  std::string_view name;
  uint64_t nanoseconds;
};
// Unit names are matched exactly and case-sensitively. For example, "1.5h" reads 1 and .5, then
// multiplies by 3,600,000,000,000.
constexpr std::array<DurationUnit, 6> kDurationUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

// Long enough for any double in fixed notation (at most 309 integral digits, 767 fractional
// ones for the smallest subnormal).
constexpr size_t kFixedDoubleChars = 1100;

Error CannotParse(std::string_view text, std::string_view as) {
  return Error::New(fmt::format("cannot parse \"{}\" as {}", text, as));
}

Error CannotDecode(const Value& value, std::string_view as) {
  return Error::New(fmt::format("cannot decode a {} as {}", value.KindName(), as));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The text ParseDuration reads as a bare number of nanoseconds: decimal digits only (after the
// sign).
bool IsBareNumber(std::string_view digits) {
  // An empty view returns false, so a lone sign is not a bare number.
  return !digits.empty() && std::ranges::all_of(digits, IsDigit);
}

// The decimal form of a float without exponent, shortest that reads back the same.
std::string FormatFloat(double d) {
  // These spellings are returned instead of whatever to_chars would write for NaN and infinity.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  std::array<char, kFixedDoubleChars> buf{};
  // Fixed format without a precision gives the shortest digits that read back the same, so 1e20
  // prints as 100000000000000000000 and 0.1 as 0.1.
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed);
  return std::string(buf.data(), end);
}

std::string FormatInteger(const Integer& i) {
  // Only the Negative flag adds the minus sign; Magnitude is printed as an unsigned number.
  return fmt::format("{}{}", i.Negative ? "-" : "", i.Magnitude);
}

// An integral double as an Integer; nullopt for fractions, infinities, NaN and out-of-range.
std::optional<Integer> IntegralFloat(double d) {
  // 2^64 as a double: every double below it in magnitude converts to uint64_t exactly.
  constexpr double kTwoTo64 = 18446744073709551616.0;
  // The magnitude limit is checked before the cast below, because converting an out-of-range
  // double to uint64_t is undefined.
  if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= kTwoTo64) return std::nullopt;
  uint64_t magnitude = static_cast<uint64_t>(std::fabs(d));
  // Negative values with a magnitude above kMostNegativeMagnitude are rejected.
  if (d < 0 && magnitude > kMostNegativeMagnitude) return std::nullopt;
  // -0.0 gives Negative false, so a negative zero is never produced.
  return Integer{d < 0 && magnitude != 0, magnitude};
}

// One number of a duration: whole part and fraction (as digits and their scale).
struct DurationNumber {
  uint64_t whole = 0;
  uint64_t fraction = 0;
  // scale is 10 raised to the number of fraction digits kept. For example, "1.25" gives whole 1,
  // fraction 25 and scale 100.
  double scale = 1;
};

// Reads [0-9]*(\.[0-9]*)? from the front of s, with at least one digit. Fraction digits beyond
// what 64 bits hold are dropped (they are far below a nanosecond for every unit).
std::optional<DurationNumber> ReadDurationNumber(std::string_view& s) {
  DurationNumber n;
  bool digits = false;
  while (!s.empty() && IsDigit(s.front())) {
    uint64_t digit = static_cast<uint64_t>(s.front() - '0');
    // The bound is checked before multiplying, since whole*10+digit ≤ max exactly when whole ≤
    // (max−digit)/10. Unlike the fraction, overflow of the whole part is an error.
    if (n.whole > (std::numeric_limits<uint64_t>::max() - digit) / kDecimal) return std::nullopt;
    n.whole = n.whole * kDecimal + digit;
    digits = true;
    s.remove_prefix(1);
  }
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    bool overflow = false;
    while (!s.empty() && IsDigit(s.front())) {
      uint64_t digit = static_cast<uint64_t>(s.front() - '0');
      // Once a fraction digit fails to fit, all later digits are ignored too, even ones that would
      // fit, so the fraction stays a prefix of the digits.
      if (!overflow && n.fraction <= (std::numeric_limits<uint64_t>::max() - digit) / kDecimal) {
        n.fraction = n.fraction * kDecimal + digit;
        n.scale *= kDecimal;
      } else {
        overflow = true;
      }
      digits = true;
      s.remove_prefix(1);
    }
  }
  // A lone "." has no digits and is rejected.
  if (!digits) return std::nullopt;
  return n;
}

}  // namespace

Result<Integer> ParseInteger(std::string_view text) {
  // Empty text parses as zero, not as an error.
  if (text.empty()) return Integer{};
  std::string_view s = text;
  bool negative = TakeSign(s);
  int base = kDecimal;
  // size > 1 keeps "0" itself decimal. A leading 0 followed by another digit means octal, so "010"
  // gives 8.
  if (s.size() > 1 && s[0] == '0') {
    switch (s[1]) {
      case 'x':
      case 'X':
        base = kHex;
        s.remove_prefix(2);
        break;
      case 'o':
      case 'O':
        base = kOctal;
        s.remove_prefix(2);
        break;
      case 'b':
      case 'B':
        base = kBinary;
        s.remove_prefix(2);
        break;
      default:
        base = kOctal;
        s.remove_prefix(1);
    }
  }
  auto magnitude = ParseMagnitude(s, base);
  if (!magnitude) return Fail(CannotParse(text, "integer"));
  // "-0" yields a non-negative zero.
  return Integer{negative && *magnitude != 0, *magnitude};
}

Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
      text == "True") {
    return true;
  }
  // Empty text counts as false.
  if (text.empty() || text == "0" || text == "f" || text == "F" || text == "false" ||
      text == "FALSE" || text == "False") {
    return false;
  }
  return Fail(Error::New(fmt::format("cannot parse \"{}\" as boolean: write true or false", text)));
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = TakeSign(s);
  // The largest magnitude a duration can have: |INT64_MIN| when negative, INT64_MAX otherwise.
  const uint64_t limit = negative ? kMostNegativeMagnitude : kMostNegativeMagnitude - 1;
  uint64_t total = 0;
  // A bare number such as "1500" means 1500 ns; clearing s skips the unit loop.
  if (IsBareNumber(s)) {
    auto bare = ParseMagnitude(s, kDecimal);
    if (!bare || *bare > limit) return Fail(CannotParse(text, "duration"));
    total = *bare;
    s = {};
  } else if (s.empty()) {
    return Fail(CannotParse(text, "duration"));
  }
  while (!s.empty()) {
    auto number = ReadDurationNumber(s);
    if (!number) return Fail(CannotParse(text, "duration"));
    size_t unitLength = 0;
    while (unitLength < s.size() && s[unitLength] != '.' && !IsDigit(s[unitLength])) ++unitLength;
    std::string_view unitName = s.substr(0, unitLength);
    s.remove_prefix(unitLength);
    auto unit = std::ranges::find(kDurationUnits, unitName, &DurationUnit::name);
    if (unit == kDurationUnits.end()) {
      // For example, "1.5" has no unit and reports a missing unit, while "2d" reports the unknown
      // unit "d".
      return Fail(Error::New(fmt::format("cannot parse \"{}\" as duration: {} unit \"{}\"", text,
                                         unitName.empty() ? "missing" : "unknown", unitName)));
    }
    // The whole part is checked before it is multiplied, so the product cannot wrap.
    if (number->whole > limit / unit->nanoseconds) {
      return Fail(CannotParse(text, "duration (out of range)"));
    }
    uint64_t v = number->whole * unit->nanoseconds;
    // The fraction adds fraction*(unit/scale), truncated. For example, "1.5ms" gives 1*1,000,000 +
    // 5*(1,000,000/10) = 1,500,000 ns.
    v += static_cast<uint64_t>(static_cast<double>(number->fraction) *
                               (static_cast<double>(unit->nanoseconds) / number->scale));
    // v > limit is tested first, so limit − v cannot underflow.
    if (v > limit || total > limit - v) return Fail(CannotParse(text, "duration (out of range)"));
    total += v;
  }
  if (negative) {
    // total <= |INT64_MIN| here; negate in unsigned arithmetic to reach INT64_MIN exactly.
    return std::chrono::nanoseconds(static_cast<int64_t>(~total + 1));
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::optional<std::string> BareDurationNumber(const Value& value) {
  if (const auto* integer = std::get_if<Integer>(&value.Data)) {
    // Zero gives nullopt, as does any value that is not a whole number. For example, Integer 90
    // gives "90", the text "-0" gives nullopt and "1s" gives nullopt.
    if (integer->Magnitude == 0) return std::nullopt;
    return FormatInteger(*integer);
  }
  if (const double* d = std::get_if<double>(&value.Data)) {
    if (*d == 0 || !IntegralFloat(*d)) return std::nullopt;
    return FormatFloat(*d);
  }
  if (const auto* text = std::get_if<std::string>(&value.Data)) {
    std::string_view digits = *text;
    TakeSign(digits);
    // npos from find_first_not_of('0') means the digits are all zeros.
    if (!IsBareNumber(digits) || digits.find_first_not_of('0') == std::string_view::npos) {
      return std::nullopt;
    }
    return *text;
  }
  return std::nullopt;
}

Error DecodeScalar(const Value& value, bool& out) {
  if (const bool* b = std::get_if<bool>(&value.Data)) {
    out = *b;
  } else if (const auto* text = std::get_if<std::string>(&value.Data)) {
    auto parsed = ParseBool(*text);
    if (!parsed) return parsed.error();
    out = *parsed;
  } else if (const auto* integer = std::get_if<Integer>(&value.Data)) {
    // Numbers map to true exactly when they are nonzero.
    out = integer->Magnitude != 0;
  } else if (const double* d = std::get_if<double>(&value.Data)) {
    out = *d != 0;
  } else {
    return CannotDecode(value, "boolean");
  }
  return {};
}

Error DecodeScalar(const Value& value, std::string& out) {
  if (const auto* text = std::get_if<std::string>(&value.Data)) {
    out = *text;
  } else if (const bool* b = std::get_if<bool>(&value.Data)) {
    // "1" and "0" are forms ParseBool reads back.
    out = *b ? "1" : "0";
  } else if (const auto* integer = std::get_if<Integer>(&value.Data)) {
    out = FormatInteger(*integer);
  } else if (const double* d = std::get_if<double>(&value.Data)) {
    out = FormatFloat(*d);
  } else {
    return CannotDecode(value, "text");
  }
  return {};
}

Error DecodeScalar(const Value& value, std::chrono::nanoseconds& out) {
  // Text is parsed with units, while numbers below are taken as nanosecond counts.
  if (const auto* text = std::get_if<std::string>(&value.Data)) {
    auto parsed = ParseDuration(*text);
    if (!parsed) return parsed.error();
    out = *parsed;
    return {};
  }
  std::optional<Integer> integer;
  if (const auto* i = std::get_if<Integer>(&value.Data)) integer = *i;
  // A double such as 1e9 becomes 1 s, while 1.5 gives nullopt and a decode error.
  if (const double* d = std::get_if<double>(&value.Data)) integer = IntegralFloat(*d);
  if (!integer) return CannotDecode(value, "duration");
  auto ns =
      ToSigned(*integer, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
  if (!ns) return ns.error();
  out = std::chrono::nanoseconds(*ns);
  return {};
}

Result<Integer> ToInteger(const Value& value) {
  if (const auto* integer = std::get_if<Integer>(&value.Data)) return *integer;
  if (const auto* text = std::get_if<std::string>(&value.Data)) return ParseInteger(*text);
  // A bool becomes 0 or 1.
  if (const bool* b = std::get_if<bool>(&value.Data)) return Integer{false, *b ? 1U : 0U};
  if (const double* d = std::get_if<double>(&value.Data)) {
    if (auto integer = IntegralFloat(*d)) return *integer;
    return Fail(Error::New(fmt::format("cannot decode {} as integer", FormatFloat(*d))));
  }
  return Fail(CannotDecode(value, "integer"));
}

Result<int64_t> ToSigned(const Integer& value, int64_t min, int64_t max) {
  // The negative limit is computed as −(min+1)+1 so that negating INT64_MIN cannot overflow. For
  // min = −128 it is 127+1 = 128.
  const uint64_t limit =
      value.Negative ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
  if (value.Magnitude > limit) {
    return Fail(Error::New(fmt::format("{} is out of range", FormatInteger(value))));
  }
  // Negating in unsigned arithmetic reaches min exactly, for example a magnitude of 2^63 gives
  // INT64_MIN.
  if (value.Negative) return static_cast<int64_t>(~value.Magnitude + 1);
  return static_cast<int64_t>(value.Magnitude);
}

Result<uint64_t> ToUnsigned(const Integer& value, uint64_t max) {
  // Any Negative value is rejected whatever its magnitude.
  if (value.Negative || value.Magnitude > max) {
    return Fail(Error::New(fmt::format("{} is out of range", FormatInteger(value))));
  }
  return value.Magnitude;
}

const Value* Lookup(const Value::Dict& dict, std::string_view key) {
  // An exact match wins. Otherwise a linear scan returns the first key, in dictionary order, that
  // matches ignoring ASCII case.
  if (auto it = dict.find(key); it != dict.end()) return &it->second;
  for (const auto& [k, v] : dict) {
    if (EqualFoldASCII(k, key)) return &v;
  }
  return nullptr;
}

namespace detail {

void AddError(std::vector<Error>& errors, std::string_view path, const Error& cause) {
  // An OK cause adds nothing, so callers can pass every result without checking it.
  if (cause.Ok()) return;
  // An empty path means the top level, named "configuration" in the message.
  std::string_view where = path.empty() ? "configuration" : path;
  errors.push_back(
      Errorf(cause, "decoding '{}': {}", where, cause).At({.Key = std::string(path), .Line = 0}));
}

Error NotADictionary(const Value& value) {
  return Error::New(fmt::format("expected a dictionary, got a {}", value.KindName()));
}

}  // namespace detail

namespace {

// Edits that turn a into b: insertions, deletions, replacements and swaps of two neighbouring
// characters (optimal string alignment).
size_t EditDistance(std::string_view a, std::string_view b) {
  // A full (|a|+1)×(|b|+1) table, so time and memory grow with |a|·|b|.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t replace = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + replace});
      // Swapping two neighbouring characters counts as one edit, so "ab" to "ba" has distance 1
      // rather than 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// A suggestion is at most this share of the key's length away from it (and one edit at least).
constexpr size_t kSuggestionLengthPerEdit = 3;

}  // namespace

std::string ClosestKey(std::string_view key, std::span<const std::string> known) {
  // The allowed distance is a third of the key's length, at least 1. For example, a 10-character
  // key allows 3 edits; starting bestDistance at limit+1 ensures nothing farther is ever chosen.
  const size_t limit = std::max<size_t>(1, key.size() / kSuggestionLengthPerEdit);
  const std::string* best = nullptr;
  size_t bestDistance = limit + 1;
  for (const std::string& candidate : known) {
    // The comparison ignores ASCII case; the key is lowered again on each pass.
    const size_t distance = EditDistance(ToLowerASCII(key), ToLowerASCII(candidate));
    // The strict < keeps the first candidate in known's order when distances tie.
    if (distance < bestDistance) {
      best = &candidate;
      bestDistance = distance;
    }
  }
  // An empty string means no key came within the limit.
  return best == nullptr ? std::string() : *best;
}

}  // namespace plo::configloader
