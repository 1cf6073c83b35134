// Flow directions of chain monitoring and the titles made from them: GetName(ToKOVA, "AMQP") is
// "ToKOVA_AMQP". Titles name one hop of the data chain train -> on-board platform -> shore.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace plo::chainmonitoring {

enum class Prefix : uint8_t {
  FromRS = 0,    // data coming from the rolling stock (TCMS)
  ToRS = 1,      // data going to the rolling stock
  FromKOVA = 2,  // data coming from the on-board platform
  ToKOVA = 3,    // data going to the on-board platform (AMQP broker, VQ)
};

// "FromRS", "ToRS", "FromKOVA", "ToKOVA".
std::string_view Text(Prefix prefix);

// The prefix's text and the names joined with "_".
std::string GetName(Prefix prefix, std::initializer_list<std::string_view> names);

template <typename... Names>
std::string GetName(Prefix prefix, const Names&... names) {
  return GetName(prefix, {std::string_view(names)...});
}

}  // namespace plo::chainmonitoring
