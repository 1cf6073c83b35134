/*
 * Parses TCMS timestamps in two stages. ParseTimestamp splits the text at T and picks the zone
 * separator in the time part. SplitDateTimeFromZoneOffset then cuts the time part into the local
 * date-time and a whole number of offset hours. The pieces are rewritten as "date T time ±HH00",
 * and TimeReader reads that layout field by field, checks the ranges and returns a UTC time point
 * paired with the offset. Error texts from TimeReader quote the rewritten text, not the input.
 */
#include "internal/tcms/timestamp.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "lib/enumeration/parsers.h"

namespace plo::tcms {

namespace {

using namespace std::chrono;

constexpr std::string_view kDateTimeSeparator = "T";
constexpr int kOffsetBits = 64;
// Offsets below this get a leading zero to make two digits.
constexpr int64_t kTwoDigits = 10;

constexpr int kYearDigits = 4;
// The years whose every moment, shifted by any offset, a system_clock time point (64-bit
// nanoseconds since 1970) can hold: it spans 1677-09-21 to 2262-04-11.
constexpr int kMinYear = 1678;
constexpr int kMaxYear = 2261;
constexpr int kFieldDigits = 2;
constexpr int kMaxHourDigits = 2;
constexpr int kMaxHour = 23;
constexpr int kMaxMinute = 59;
constexpr int kMaxSecond = 59;
constexpr int kMaxOffsetHour = 23;
constexpr int kNanosecondDigits = 9;
constexpr int kDecimalBase = 10;

// Cuts the text at every separator and keeps empty pieces. With no separator there is one piece,
// and a trailing separator gives an empty last piece, so "08:09:10ZZ" split on Z gives three
// pieces.
std::vector<std::string_view> Split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t at = text.find(separator); at != std::string_view::npos;
       at = text.find(separator, start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  parts.push_back(text.substr(start));
  return parts;
}

// Reads the layout YYYY-MM-DDTh[h]:mm:ss[(.|,)fraction] ±hhmm.
class TimeReader {
 public:
  explicit TimeReader(std::string text) : text_(std::move(text)), rest_(text_) {}

  // All of the syntax is read before any range is checked, so a malformed text reports its first
  // unreadable field even when an earlier field is out of range. Example: "2024-03-05T08:09:10
  // +0200" reads 08:09:10 local time with an offset of +120 minutes.
  Result<Timestamp> Read() {
    const auto year = Number(kYearDigits, kYearDigits, "year");
    if (!year) return Fail(year.error());
    if (Error err = Literal('-')) return Fail(err);
    const auto month = Number(kFieldDigits, kFieldDigits, "month");
    if (!month) return Fail(month.error());
    if (Error err = Literal('-')) return Fail(err);
    const auto day = Number(kFieldDigits, kFieldDigits, "day");
    if (!day) return Fail(day.error());
    if (Error err = Literal('T')) return Fail(err);
    const auto hour = Number(1, kMaxHourDigits, "hour");
    if (!hour) return Fail(hour.error());
    if (Error err = Literal(':')) return Fail(err);
    const auto minute = Number(kFieldDigits, kFieldDigits, "minute");
    if (!minute) return Fail(minute.error());
    if (Error err = Literal(':')) return Fail(err);
    const auto second = Number(kFieldDigits, kFieldDigits, "second");
    if (!second) return Fail(second.error());
    const nanoseconds fraction = Fraction();
    if (Error err = Literal(' ')) return Fail(err);
    if (rest_.empty() || (rest_.front() != '+' && rest_.front() != '-')) {
      return Fail(Problem("expected a sign before the zone offset"));
    }
    const bool west = rest_.front() == '-';
    rest_.remove_prefix(1);
    const auto offsetHour = Number(kFieldDigits, kFieldDigits, "zone offset hour");
    if (!offsetHour) return Fail(offsetHour.error());
    const auto offsetMinute = Number(kFieldDigits, kFieldDigits, "zone offset minute");
    if (!offsetMinute) return Fail(offsetMinute.error());
    // The offset takes exactly four digits, so a fifth one, as in the "+20000" built from an
    // offset of 200 hours, is left over here.
    if (!rest_.empty()) return Fail(Problem(fmt::format("extra text \"{}\"", rest_)));

    const year_month_day date{std::chrono::year{*year},
                              std::chrono::month{static_cast<unsigned>(*month)},
                              std::chrono::day{static_cast<unsigned>(*day)}};
    // A 4-digit year always fits chrono::year, so building the date above cannot fail. The month
    // is checked before the whole date, so a bad month and a bad day give different messages:
    // 2023-02-29 fails only on the day.
    if (*year < kMinYear || *year > kMaxYear) return Fail(Problem("year out of range"));
    if (!date.month().ok()) return Fail(Problem("month out of range"));
    if (!date.ok()) return Fail(Problem("day out of range"));
    if (*hour > kMaxHour) return Fail(Problem("hour out of range"));
    if (*minute > kMaxMinute) return Fail(Problem("minute out of range"));
    if (*second > kMaxSecond) return Fail(Problem("second out of range"));
    if (*offsetHour > kMaxOffsetHour || *offsetMinute > kMaxMinute) {
      return Fail(Problem("zone offset out of range"));
    }
    // Subtracting the offset turns local time into UTC. 08:09:10 at +02 gives 06:09:10, 08:09:10
    // at -01 gives 09:09:10, and 01:00 at +12 gives 13:00 on the day before.
    const minutes offset = (west ? -1 : 1) * (hours{*offsetHour} + minutes{*offsetMinute});
    const auto local =
        sys_days{date} + hours{*hour} + minutes{*minute} + seconds{*second} + fraction;
    return Timestamp{time_point_cast<system_clock::duration>(local - offset), offset};
  }

 private:
  Error Problem(std::string_view what) const {
    return Error::New(fmt::format("parsing time \"{}\": {}", text_, what));
  }

  Error Literal(char c) {
    if (rest_.empty() || rest_.front() != c) {
      return Problem(fmt::format("expected '{}' at \"{}\"", c, rest_));
    }
    rest_.remove_prefix(1);
    return {};
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Reads from minDigits to maxDigits decimal digits and consumes them. With at most four digits
  // the int cannot overflow. With fewer than minDigits it fails and consumes nothing.
  Result<int> Number(int minDigits, int maxDigits, std::string_view what) {
    int value = 0;
    int digits = 0;
    while (digits < maxDigits && digits < static_cast<int>(rest_.size()) &&
           IsDigit(rest_[digits])) {
      value = value * kDecimalBase + (rest_[digits] - '0');
      ++digits;
    }
    if (digits < minDigits)
      return Fail(Problem(fmt::format("cannot read the {} at \"{}\"", what, rest_)));
    rest_.remove_prefix(static_cast<size_t>(digits));
    return value;
  }

  // A dot or comma followed by at least one digit; digits beyond nanoseconds are dropped.
  nanoseconds Fraction() {
    // Without a digit after the mark nothing is consumed, so the "10." in "10. +0000" leaves the
    // dot for the following Literal(' ') to reject.
    if (rest_.size() < 2 || (rest_[0] != '.' && rest_[0] != ',') || !IsDigit(rest_[1])) {
      return nanoseconds{0};
    }
    rest_.remove_prefix(1);
    int64_t value = 0;
    int digits = 0;
    while (!rest_.empty() && IsDigit(rest_.front())) {
      if (digits < kNanosecondDigits) {
        value = value * kDecimalBase + (rest_.front() - '0');
        ++digits;
      }
      rest_.remove_prefix(1);
    }
    // Pads the fraction to nine digits: ".5" reads 5 and becomes 500000000 ns, while
    // ".1234567891234" keeps 123456789.
    for (; digits < kNanosecondDigits; ++digits) value *= kDecimalBase;
    return nanoseconds{value};
  }

  const std::string text_;
  // The part of text_ not read yet.
  std::string_view rest_;
};

}  // namespace

Result<DateTimeAndOffset> SplitDateTimeFromZoneOffset(std::string_view datePart,
                                                      std::string_view timePart,
                                                      std::string_view separator) {
  const auto parts = Split(timePart, separator);
  // Exactly one separator is allowed. The message lists the pieces joined by spaces, for example
  // [08:09:10 02 03] for +02+03.
  if (parts.size() != 2) {
    return Fail(Error::New(
        fmt::format("expected time part to be split in 2 on zone offset indicator '{}': [{}]",
                    separator, fmt::join(parts, " "))));
  }
  DateTimeAndOffset result{fmt::format("{}{}{}", datePart, kDateTimeSeparator, parts[0]), 0};
  // An empty offset, as after Z or a bare +, stays 0. Anything else goes to ParseSignedDecimal,
  // and its error is returned unchanged, for example for "02:00".
  if (!parts[1].empty()) {
    auto offset = enumeration::ParseSignedDecimal(parts[1], kOffsetBits);
    if (!offset) return Fail(offset.error());
    result.OffsetHours = *offset;
  }
  return result;
}

Result<Timestamp> ParseTimestamp(std::string_view text) {
  const auto parts = Split(text, kDateTimeSeparator);
  if (parts.size() != 2) {
    return Fail(
        Error::New(fmt::format("expected to be split in 2 on 'T' for timestamp: {}", text)));
  }
  const std::string_view timePart = parts[1];
  std::string_view separator;
  char sign = '+';
  // Only the time part is searched, because the date's own hyphens would otherwise look like a
  // west offset. When several marks appear, + wins over - and - wins over Z, and the split then
  // rejects what is left.
  if (timePart.find('+') != std::string_view::npos) {
    separator = "+";
  } else if (timePart.find('-') != std::string_view::npos) {
    separator = "-";
    sign = '-';
  } else if (timePart.find('Z') != std::string_view::npos) {
    separator = "Z";
  } else {
    return Fail(Error::New("timeStamp should contain either + - or Z for timezone symbol"));
  }
  auto split = SplitDateTimeFromZoneOffset(parts[0], timePart, separator);
  if (!split) return Fail(split.error());
  // Any value below 10, negatives included, gets a 0 in front so that TimeReader finds two hour
  // digits. 2 becomes +0200 and 12 becomes +1200, while 200 becomes +20000 and fails on the extra
  // digit.
  const std::string offset = split->OffsetHours < kTwoDigits
                                 ? fmt::format("0{}", split->OffsetHours)
                                 : fmt::format("{}", split->OffsetHours);
  return TimeReader(fmt::format("{} {}{}00", split->DateTime, sign, offset)).Read();
}

}  // namespace plo::tcms
