/*
 * Encodes bytes to Base64 and decodes them back, both by streaming bits through a small
 * accumulator: encoding shifts in eight bits per byte and takes out six at a time, decoding shifts
 * in six per character and takes out eight. Decoding looks each character up in one of two tables
 * built at compile time from the alphabets; a character outside the chosen alphabet ends decoding
 * with no result.
 */
#include "lib/proto/base64.h"

#include <array>
#include <cstdint>

namespace plo::proto {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kPad = '=';
constexpr std::size_t kBitsPerChar = 6;
constexpr std::size_t kBitsPerByte = 8;
constexpr std::size_t kCharsPerGroup = 4;
constexpr std::size_t kBytesPerGroup = 3;
// Alphabet indexes run 0..63 and never reach 0xff, so it can mark characters outside the alphabet.
constexpr std::uint8_t kInvalid = 0xff;
constexpr std::uint32_t kCharMask = 0x3f;
constexpr std::uint32_t kByteMask = 0xff;

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable MakeDecodeTable(std::string_view alphabet) {
  DecodeTable table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    // Indexed as unsigned char so that bytes above 0x7f land in slots 128..255 and not at negative
    // indexes.
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr DecodeTable kStandardTable = MakeDecodeTable(kStandardAlphabet);
constexpr DecodeTable kUrlTable = MakeDecodeTable(kUrlAlphabet);

}  // namespace

std::string EncodeBase64(std::string_view data) {
  std::string out;
  // Four characters for each started group of three bytes, e.g. 5 bytes reserve 8.
  out.reserve((data.size() + kBytesPerGroup - 1) / kBytesPerGroup * kCharsPerGroup);
  std::uint32_t bits = 0;
  std::size_t bitCount = 0;
  for (char c : data) {
    // Only the low bits that the masks below take are read; older bits shift out of the unsigned
    // 32-bit word.
    bits = (bits << kBitsPerByte) | static_cast<unsigned char>(c);
    bitCount += kBitsPerByte;
    while (bitCount >= kBitsPerChar) {
      bitCount -= kBitsPerChar;
      out.push_back(kStandardAlphabet[(bits >> bitCount) & kCharMask]);
    }
  }
  // Left-over bits are shifted up and filled with zeros; e.g. "f" (0x66) first gives 'Z' from its
  // top six bits, then its last two bits 10 become 100000, which is 32, 'g', padded to "Zg==".
  if (bitCount > 0) {
    out.push_back(kStandardAlphabet[(bits << (kBitsPerChar - bitCount)) & kCharMask]);
  }
  while (out.size() % kCharsPerGroup != 0) out.push_back(kPad);
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  // With the URL table, '+' and '/' are invalid, and with the standard table '-' and '_' are, so
  // text mixing both fails at lookup.
  const bool url = text.find_first_of("-_") != std::string_view::npos;
  const DecodeTable& table = url ? kUrlTable : kStandardTable;
  // Padding is stripped only here; an '=' left anywhere else is in neither table and fails lookup,
  // e.g. "Z===" keeps "Z=".
  if (text.size() % kCharsPerGroup == 0) {
    // Padded form: at most two '=' and only at the end.
    for (int i = 0; i < 2 && !text.empty() && text.back() == kPad; ++i) text.remove_suffix(1);
  }
  // One character carries too few bits for a byte.
  if (text.size() % kCharsPerGroup == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * kBitsPerChar / kBitsPerByte);
  std::uint32_t bits = 0;
  std::size_t bitCount = 0;
  for (char c : text) {
    const std::uint8_t value = table[static_cast<unsigned char>(c)];
    if (value == kInvalid) return std::nullopt;
    bits = (bits << kBitsPerChar) | value;
    bitCount += kBitsPerChar;
    // e.g. "Zh": 12 bits give the single byte 'f', and the last four bits stay in the accumulator
    // and are dropped.
    if (bitCount >= kBitsPerByte) {
      bitCount -= kBitsPerByte;
      out.push_back(static_cast<char>((bits >> bitCount) & kByteMask));
    }
  }
  return out;
}

}  // namespace plo::proto
