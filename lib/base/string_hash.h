// A transparent hash for unordered containers keyed by std::string, so that a lookup by
// std::string_view or a literal builds no key: pair it with std::equal_to<>.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace plo {

struct StringHash {
  using is_transparent = void;
  // Deliberately not noexcept: libstdc++ then keeps each key's hash in its node (as it does for
  // std::hash<std::string>) instead of hashing the keys of a bucket again while it walks it, which
  // made every lookup in a map of a thousand measurement names hash several keys.
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace plo
