// The options of a sender link, as the sending components give them to the connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plo::amqp {

// AMQP 1.0 terminus durability.
enum class TerminusDurability : uint32_t { None = 0, Configuration = 1, UnsettledState = 2 };

// Options of a sender link, used only when the link is created.
struct SenderOptions {
  std::string Name;  // link name; empty: the client chooses one
  TerminusDurability Durability = TerminusDurability::None;        // of the source terminus
  TerminusDurability TargetDurability = TerminusDurability::None;  // of the target terminus
  std::vector<std::string> TargetCapabilities;
};

}  // namespace plo::amqp
