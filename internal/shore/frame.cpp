/*
 * Fills the frame shared by shore messages on a message builder and sets the sequence property
 * later. Designation turns the rolling-stock number into the ushort "designation" property, and
 * the "sequence" property starts at 0 until SetSequence overwrites it on the built message.
 */
#include "internal/shore/frame.h"

#include <charconv>
#include <limits>
#include <string>
#include <system_error>

namespace plo::shore {

namespace {
constexpr std::string_view kSequenceKey = "sequence";
}  // namespace

// The digit check rejects anything from_chars might partly parse, so after it the only failure
// left is overflow.
uint16_t Designation(std::string_view rollingStockNumber) {
  // Digits only: no sign, no blanks, no base prefix.
  if (rollingStockNumber.empty() ||
      rollingStockNumber.find_first_not_of("0123456789") != std::string_view::npos) {
    return 0;
  }
  uint16_t value = 0;
  auto [end, ec] = std::from_chars(rollingStockNumber.data(),
                                   rollingStockNumber.data() + rollingStockNumber.size(), value);
  // For example "70000" is out of range for uint16_t and yields 65535; a digit string that fits is
  // parsed whole.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<uint16_t>::max();
  return value;
}

amqp::MessageBuilder NewFramedMessage(const Frame& frame) {
  amqp::MessageBuilder builder = amqp::NewMessageBuilder();
  builder.WithTo(std::string(frame.Address))
      .WithSubject(std::string(frame.Address))
      .WithCreationTimestamp(frame.Created)
      .WithTTL(frame.TTL)
      .WithPriority(kNormalMessagePriority)
      .WithProperty(std::string(kGeneratedByKey), kGeneratedBy)
      .WithProperty(std::string(kSequenceKey), int64_t{0})
      .WithProperty("designation", Designation(frame.RollingStockNumber));
  return builder;
}

void SetSequence(proton::message& message, int64_t number) {
  message.properties().put(std::string(kSequenceKey), number);
}

}  // namespace plo::shore
