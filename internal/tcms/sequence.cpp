#include "internal/tcms/sequence.h"

#include "lib/logging/log.h"

namespace plo::tcms {

void SequenceCheck::Check(uint32_t received) {
  // The exchange is the atomic read-and-replace; the comparison only decides about the warning.
  const uint32_t last = last_.exchange(received, std::memory_order_relaxed);
  // Unsigned arithmetic is modulo 2^32: 4294967295 followed by 0 is in order.
  if (last != 0 && static_cast<uint32_t>(received - last) != 1 &&
      log::Enabled(log::Level::Warning)) {
    log::Warn("{}",
              fmt::vformat(fmt::string_view(warning_), fmt::make_format_args(received, last)));
  }
}

}  // namespace plo::tcms
