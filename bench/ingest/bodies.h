// The measurement snapshots the ingestion benchmarks send: the realistic v2 body of the proto
// test support, with its sequence number in a fixed-width slot so that every request can carry
// the next number (a repeated number would log a sequence warning per request).
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "lib/proto/testing/request_bodies.h"

namespace plo::bench {

// Wide enough for any 32-bit number; JSON allows the blanks that pad it.
inline constexpr size_t kSequenceSlotWidth = 10;

class SnapshotBody {
 public:
  explicit SnapshotBody(size_t measurements)
      : text_(proto::testing::MakeMeasurementsV2Body(measurements)) {
    constexpr std::string_view kKey = "\"SequenceNumber\":";
    const size_t key = text_.find(kKey);
    if (key == std::string::npos) throw std::logic_error("body without a sequence number");
    slot_ = key + kKey.size();
    const size_t end = text_.find_first_of(",}", slot_);
    text_.replace(slot_, end - slot_, std::string(kSequenceSlotWidth, ' '));
    SetSequence(1);
  }

  // Writes n into the slot of body (a copy of Text(), or Text() itself).
  void SetSequence(std::string& body, uint32_t n) const {
    char* slot = body.data() + slot_;
    std::fill(slot, slot + kSequenceSlotWidth, ' ');
    fmt::format_to(slot, "{}", n);
  }
  void SetSequence(uint32_t n) { SetSequence(text_, n); }

  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  size_t slot_ = 0;
};

}  // namespace plo::bench
