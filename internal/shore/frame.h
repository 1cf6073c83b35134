// The frame every shore message shares: to and subject set to the address, the creation time,
// priority 4, the time to live of its kind, and the application properties "x-generated-by",
// "sequence" (AMQP long) and "designation" (AMQP ushort). The sending services add the payload
// and whatever their kind adds, then build; the stream's Sequence sets the number at the
// message's turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <proton/message.hpp>
#include <string_view>

#include "lib/amqp/message_builder.h"

namespace plo::shore {

inline constexpr uint8_t kNormalMessagePriority = 4;
inline constexpr std::string_view kGeneratedByKey = "x-generated-by";
inline constexpr std::string_view kGeneratedBy = "plo_dorn";

// The rolling-stock number read as an unsigned 16-bit decimal: a number that does not fit gives
// 65535, a text that is not a decimal number gives 0.
uint16_t Designation(std::string_view rollingStockNumber);

struct Frame {
  std::string_view Address;
  std::chrono::system_clock::time_point Created;
  std::chrono::milliseconds TTL;
  std::string_view RollingStockNumber;
};

// A builder with the frame filled in, "sequence" 0 until SetSequence.
amqp::MessageBuilder NewFramedMessage(const Frame& frame);

// Sets the frame's "sequence" of a built message.
void SetSequence(proton::message& message, int64_t number);

}  // namespace plo::shore
