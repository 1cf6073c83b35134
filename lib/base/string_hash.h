// A transparent hash for unordered containers keyed by std::string, so that a lookup by
// std::string_view or a literal builds no key: pair it with std::equal_to<>.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace plo {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace plo
