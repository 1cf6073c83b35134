#include "lib/vqclient/json.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>

#include "lib/base/strings.h"

namespace plo::vqclient {
namespace {

// Magnitudes written in plain decimal notation: [kPlainMin, kPlainLimit).
constexpr double kPlainMin = 1e-6;
constexpr double kPlainLimit = 1e21;
// Texts are written HTML-safe: <, >, &, U+2028 and U+2029 as \u escapes.
constexpr bool kHTMLSafe = true;

}  // namespace

bool AppendJSONNumber(double value, std::string& out) {
  if (!std::isfinite(value)) return false;
  std::array<char, 32> buffer;  // room for the shortest form of any double
  const double magnitude = std::fabs(value);
  if (magnitude == 0 || (magnitude >= kPlainMin && magnitude < kPlainLimit)) {
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::fixed);
    out.append(buffer.data(), result.ptr);
    return true;
  }
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                              std::chars_format::scientific);
  // A negative exponent is written without its leading zero: 1e-07 becomes 1e-7.
  char* end = result.ptr;
  if (end - buffer.data() >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
    end[-2] = end[-1];
    --end;
  }
  out.append(buffer.data(), end);
  return true;
}

void JSONWriter::Separate() {
  if (out_.empty()) return;
  const char last = out_.back();
  if (last != '{' && last != '[' && last != ':') out_ += ',';
}

void JSONWriter::Key(std::string_view key) {
  Separate();
  AppendJSONString(key, out_, kHTMLSafe);
  out_ += ':';
}

void JSONWriter::String(std::string_view value) {
  Separate();
  AppendJSONString(value, out_, kHTMLSafe);
}

void JSONWriter::Number(double value) {
  Separate();
  if (AppendJSONNumber(value, out_)) return;
  // The text is no longer JSON, but shows in a debug line what could not be written.
  const std::string_view text = std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
  out_ += text;
  if (err_.Ok()) err_ = Error::New(fmt::format("json: unsupported value: {}", text));
}

void JSONWriter::Integer(int64_t value) {
  Separate();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void JSONWriter::Bool(bool value) {
  Separate();
  out_ += value ? "true" : "false";
}

}  // namespace plo::vqclient
