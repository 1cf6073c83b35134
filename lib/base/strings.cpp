/*
 * Escapes text byte by byte. The JSON form checks each byte from 0x80 up as the start of a UTF-8
 * sequence and copies or replaces it. Both forms share the escapes of quote, backslash, newline,
 * carriage return and tab.
 */
#include "lib/base/strings.h"

#include <fmt/format.h>

#include <iterator>

namespace plo {

namespace {

// The six-character JSON escape of U+FFFD, written once for each byte that starts no well-formed
// sequence.
constexpr char kReplacementCharacter[] = "\\ufffd";

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when it is not well formed.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = at(i);
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // Leads C0 and C1 could only start overlong two-byte forms, so the two-byte range starts at C2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no UTF-16 surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return 0;
  }
  // This is checked before any continuation byte is read, so a sequence cut off at the end gives 0
  // rather than reading past s.
  if (i + length > s.size()) return 0;
  if (at(i + 1) < low || at(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return length;
}

// U+2028 LINE SEPARATOR or U+2029 PARAGRAPH SEPARATOR, as UTF-8.
bool IsLineOrParagraphSeparator(std::string_view sequence) {
  return sequence == "\xe2\x80\xa8" || sequence == "\xe2\x80\xa9";
}

// The escapes JSON strings and quoted literals share: \" \\ \n \r \t. False for any other byte.
bool AppendShortEscape(unsigned char c, std::string& out) {
  switch (c) {
    case '"':
      out += "\\\"";
      return true;
    case '\\':
      out += "\\\\";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    default:
      return false;
  }
}

}  // namespace

void AppendJSONEscaped(std::string_view s, std::string& out, bool htmlSafe) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t length = Utf8SequenceLength(s, i);
      // One replacement per bad byte: "\xE0\x80\x80" fails at its second byte, and 0x80 is no lead
      // byte, so three U+FFFD escapes are written.
      if (length == 0) {
        out += kReplacementCharacter;
        ++i;
      } else if (htmlSafe && IsLineOrParagraphSeparator(s.substr(i, length))) {
        // U+2028 and U+2029 end a line in JavaScript.
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", s[i + 2] == '\xa8' ? 0x2028 : 0x2029);
        i += length;
      } else {
        out.append(s.substr(i, length));
        i += length;
      }
      continue;
    }
    if (AppendShortEscape(c, out)) {
      ++i;
      continue;
    }
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '<':
      case '>':
      case '&':
        if (htmlSafe) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
        break;
      default:
        if (c < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
}

void AppendJSONString(std::string_view s, std::string& out, bool htmlSafe) {
  out += '"';
  AppendJSONEscaped(s, out, htmlSafe);
  out += '"';
}

void AppendQuoted(std::string_view s, std::string& out) {
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (AppendShortEscape(c, out)) continue;
    // DEL is escaped here too, 0x7f as \x7f. Bytes from 0x80 up are copied without any UTF-8
    // check.
    if (c < 0x20 || c == 0x7f) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  out += '"';
}

}  // namespace plo
