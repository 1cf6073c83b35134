// The sequence-number check of incoming TCMS messages, shared by the six services that receive
// them: each keeps the number of the previous message and warns when the next one does not
// follow it. The check only logs; it never rejects a message.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>

namespace plo::tcms {

// A warning with two placeholders: the received number, then the previous one.
using SequenceWarning = fmt::format_string<uint32_t, uint32_t>;

inline constexpr SequenceWarning kMeasurementsSequenceWarning{
    "Measurements service received unexpected sequence number {}, last one received was {}"};
inline constexpr SequenceWarning kCountersSequenceWarning{
    "Counters service received unexpected sequence number {}, last one received was {}"};
inline constexpr SequenceWarning kConfigurationsSequenceWarning{
    "Configuration service received unexpected sequence number {}, last one received was {}"};
inline constexpr SequenceWarning kEventsSequenceWarning{
    "Events service received unexpected sequence number {}, last one received was {}"};
inline constexpr SequenceWarning kOpenEventsSequenceWarning{
    "OpenEvents service received unexpected sequence number {}, last one received was {}"};
inline constexpr SequenceWarning kJruSequenceWarning{
    "Jru service received unexpected sequence number {}, last one received was {}"};

// One service's last sequence number, 0 until the first message. Safe for concurrent use.
class SequenceCheck {
 public:
  explicit SequenceCheck(SequenceWarning warning) : warning_(warning) {}

  // Warns (received number, then the last one) when a last number is known and received does
  // not follow it modulo 2^32; received becomes the last number in every case. Reading,
  // comparing and replacing the last number is one atomic step.
  void Check(uint32_t received);

 private:
  const SequenceWarning warning_;
  std::atomic<uint32_t> last_{0};
};

}  // namespace plo::tcms
