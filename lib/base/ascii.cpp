/*
 * Changes case and compares byte by byte through std::tolower and std::toupper, passing each byte
 * as unsigned char.
 */
#include "lib/base/ascii.h"

#include <algorithm>
#include <cctype>

namespace plo {

namespace {

char LowerASCII(unsigned char c) { return static_cast<char>(std::tolower(c)); }

}  // namespace

std::string ToLowerASCII(std::string_view s) {
  std::string lower(s);
  // Taking unsigned char keeps bytes from 0x80 up non-negative, as std::tolower requires.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return LowerASCII(c); });
  return lower;
}

std::string ToUpperASCII(std::string_view s) {
  std::string upper(s);
  std::ranges::transform(upper, upper.begin(),
                         [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return upper;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // std::ranges::equal returns false for inputs of different lengths before comparing any byte.
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return LowerASCII(x) == LowerASCII(y); });
}

}  // namespace plo
