// The channel-name map: the configuration builds it from the channel-name mapping file, the
// intakes rename what TCMS sends with it.
#pragma once

#include <string>
#include <unordered_map>

namespace plo::config {

// Signal-naming-system (morak) name -> TCMS channel name.
using MorakToChannelNameMap = std::unordered_map<std::string, std::string>;

}  // namespace plo::config
