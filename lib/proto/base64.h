// Base64 as the JSON form of protobuf bytes fields uses it: written in the standard alphabet with
// padding; read in the standard or the URL-safe alphabet, with or without padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plo::proto {

// Standard alphabet, padded with '='.
std::string EncodeBase64(std::string_view data);

// The bytes of text, or nothing when text is not Base64. The alphabet is URL-safe when text holds
// '-' or '_', standard otherwise (mixing the two fails). A text whose length is a multiple of four
// may end in one or two '='; any other length must have no padding. Bits left over after the last
// whole byte are ignored.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace plo::proto
